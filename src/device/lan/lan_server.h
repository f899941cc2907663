// The rules of the LAN server's slots, apart from its sockets so that each
// can be judged on its own: how long a client may hold a slot without a
// whole frame, how many connections a second are taken, and which client
// gives way to a new one.
#pragma once

#include "device/lan/lan_link.h"

// A slot is held only by a client that talks: its first whole frame within
// this time of connecting, and each frame whole within this time of its
// first byte. Clients trickling a byte a second keep nobody out.
#define LAN_FIRST_FRAME_MS 5000
#define LAN_PARTIAL_FRAME_MS 5000

// 0 once the client's first-frame or partial-frame limit has passed; else
// the milliseconds to the nearer one, or -1 when neither runs.
long long lan_slot_deadline_in(const LAN_CLIENT_S* c, long long now_ms);

// TRUE when one more connection may be accepted at now_ms; each accepted
// one is then counted with lan_accept_gate_count.
BOOL_T lan_accept_gate_open(LAN_ACCEPT_GATE_S* g, long long now_ms);
VOID_T lan_accept_gate_count(LAN_ACCEPT_GATE_S* g);
// Milliseconds until the gate opens again (0: open).
long long lan_accept_gate_wait(const LAN_ACCEPT_GATE_S* g, long long now_ms);

// TRUE when a line about a client coming or going may be written now: at
// most 20 per 10 s, then one line counts those left out.
BOOL_T lan_churn_line(LAN_PRO_CNTL_S* ctx);
