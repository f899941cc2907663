// NAT behaviour discovery by the method of RFC 5780 with RFC 3489 messages:
// resolves two STUN servers, compares the mapped addresses of Binding requests
// to different server addresses and ports (mapping), asks server 1 to answer
// from another address and port (filtering), and reports one NAT type:
// 3 x (mapping - 1) + filtering, each 1 endpoint-independent, 2 address-
// dependent, 3 address-and-port-dependent. Failures: -1 a name request cannot
// start or the type is undetermined, -2 a name did not resolve (or not both
// within 5 s), -3 a mapping test failed or timed out. A state machine on a
// 200 ms timer of the caller's loop; loop thread only.
#pragma once

#include "p2p/stun/stun_sockaddr.h"

#include <cstdint>
#include <uv.h>

struct ravu_p2p_nat_detector;

struct ravu_p2p_nat_detector_cfg {
    uv_loop_t* loop;
    char server1[128]; // name or literal
    char server2[128];
    uint32_t port1;
    uint32_t port2;
    char username[64]; // short-term STUN credential; empty: none
    char password[64];
    ravu_p2p_sockaddr local; // the test sockets bind here; its family is the detector's
    // Called once; ip_type is the family of local (2 IPv4, 10 IPv6).
    void (*on_nat_detected)(ravu_p2p_nat_detector* detector, int ip_type, int nat_type);
};

// 0 with the detector, 1004 for missing arguments, 1001 when the record or
// its timer cannot be had.
int ravu_p2p_nat_detector_create(const ravu_p2p_nat_detector_cfg* config, ravu_p2p_nat_detector** detector);
int ravu_p2p_nat_detector_destroy(ravu_p2p_nat_detector* detector);
int ravu_p2p_nat_detector_set_user_data(ravu_p2p_nat_detector* detector, void* data);
void* ravu_p2p_nat_detector_get_user_data(const ravu_p2p_nat_detector* detector);
