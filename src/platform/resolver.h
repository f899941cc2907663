// The host-name resolver behind the socket layer: IPv4 answers only. Tests map
// their own names to loopback addresses and count how often a name was looked
// up, so that a cache above it can be checked without any outside DNS server.
#pragma once

#include <cstdint>
#include <string_view>

// Resolves `name` to its first IPv4 address, in host order. 0 on success; a
// non-zero resolver code (never 0) when the name has no IPv4 address.
int plat_resolve_ipv4(const char* name, uint32_t* addr);

// Re-reads the system's resolver configuration after a failed look-up; 0 or -1.
int plat_resolver_reinit();

// Test seams. A mapped name is answered with `addr` (host order) without asking
// the system; names are compared case-insensitively.
void plat_resolver_map(std::string_view name, uint32_t addr);
// With `offline` set, names that are not mapped fail instead of reaching the
// system resolver.
void plat_resolver_set_offline(bool offline);
// Number of look-ups (mapped or not) since the last reset.
uint64_t plat_resolver_lookups();
// Host runs: maps the names of the setting "platform.resolver_map", a list
// "name=a.b.c.d" separated by commas or spaces (so a run needs no change of
// the host's name service). The number of names mapped; entries that are not
// a name and an IPv4 address are skipped.
int plat_resolver_map_from_setting();
// Forgets mapped names, clears the offline flag and the look-up count.
void plat_resolver_reset();
