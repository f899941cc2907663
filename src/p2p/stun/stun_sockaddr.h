// The one address record of the P2P library and its operations: conversion
// from and to the platform form, comparison, printing and NAT64 synthesis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

struct ravu_p2p_sockaddr {
    uint16_t family; // AF_INET or AF_INET6; anything else means "no address"
    union {
        sockaddr sa;
        sockaddr_in ipv4;
        sockaddr_in6 ipv6;
    } addr;
};

enum : int {
    RAVU_P2P_SOCKADDR_PRINT_PORT = 1,    // append ":port"
    RAVU_P2P_SOCKADDR_PRINT_BRACKET = 2, // put an IPv6 address in brackets
};

// Platform form -> record; 16 bytes copied for IPv4, 28 for IPv6, only the
// family for others.
void ravu_p2p_convert_sockaddr(ravu_p2p_sockaddr* out, const sockaddr* platform);
// Record -> platform form; out must hold a sockaddr_in6 (or storage).
void ravu_p2p_convert_sockaddr2(sockaddr* out, const ravu_p2p_sockaddr* address);
// A text with '.' is parsed as an IPv4 literal, one with ':' as IPv6; any other
// text leaves out as it was. 0, or 1004 when the text is missing or does not parse.
int ravu_p2p_convert_sockaddr3(ravu_p2p_sockaddr* out, const char* text, uint16_t port);

int sockaddr_has_addr(const ravu_p2p_sockaddr* address);
int sockaddr_get_addr_len(const ravu_p2p_sockaddr* address);
// Host order; 65535 for families other than IPv4 and IPv6.
uint16_t sockaddr_get_port(const ravu_p2p_sockaddr* address);
void sockaddr_set_port(ravu_p2p_sockaddr* address, uint16_t port);
// 1 when both are present, of one family, and address and port are equal.
int sockaddr_equal(const ravu_p2p_sockaddr* a, const ravu_p2p_sockaddr* b);
void sockaddr_cp(ravu_p2p_sockaddr* dst, const ravu_p2p_sockaddr* src);
// out = prefix with its last 4 address bytes replaced by ipv4's address and
// ipv4's port (a NAT64 address), when ipv4 is IPv4 and prefix IPv6; else untouched.
void sockaddr_synthesize(ravu_p2p_sockaddr* out, const ravu_p2p_sockaddr* ipv4,
                         const ravu_p2p_sockaddr* prefix);
int sockaddr_is_synthesized(const ravu_p2p_sockaddr* ipv6, const ravu_p2p_sockaddr* ipv4);

// The address as text in one static buffer: only for the event-loop thread.
const char* get_ip_from_sockaddr(const ravu_p2p_sockaddr* address);
// Flags RAVU_P2P_SOCKADDR_PRINT_*; families other than IPv4 print as IPv6.
// Returns text (empty when the address cannot be printed).
char* ravu_p2p_sockaddr_print(const ravu_p2p_sockaddr* address, char* text, size_t size, int flags);
