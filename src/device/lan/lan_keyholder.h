// Who on the LAN link holds the key, and what that allows. Authority comes
// only from what needs the key to make: a frame in the codec's signed
// format (version "3.1") that passes the replay guard, once the clock is
// synced (before it, no stamp can be judged). A key holder hears the
// device's reports and signalling, keeps its slot against newcomers, and,
// once the device is activated, alone may send configuration frames and
// signalling. Anyone else is answered, to itself alone, and makes nothing
// happen for others.
#pragma once

#include "device/lan/lan_link.h"

#define LAN_KH_NO_SLOT (-2)   // the new client is closed at once
#define LAN_KH_FREE_SLOT (-1) // a free slot takes it

// Where a new client from addr goes in a table of n clients (of at most
// max): a free slot, the index of a client without the key (which is
// closed), or LAN_KH_NO_SLOT while LAN_CLIENT_MAX key holders are
// connected. The one that gives way is from addr itself once addr holds
// LAN_PENDING_PER_ADDR clients without the key, else, in a full table, from
// the address holding the most of them; among those, one that has sent no
// whole frame first, then the oldest.
// With sessions (version "4.0") key holders never refuse a newcomer: the
// oldest idle session gives way once another opens (below).
INT_T lan_kh_slot_for_new(const LAN_CLIENT_S* clients, INT_T n, INT_T max, UINT_T addr, BOOL_T sessions);

// The client whose session gives way to the one of clients[self] that just
// opened: while more than LAN_CLIENT_MAX healthy key holders are connected,
// the one other than self with the oldest last whole frame; else -1.
INT_T lan_kh_session_gives_way(const LAN_CLIENT_S* clients, INT_T n, INT_T self);

typedef enum {
    LAN_KH_NOTHING, // answered as any query; shows nothing
    LAN_KH_SHOWN,   // the connection holds the key now
    LAN_KH_REFUSED, // answered "data format error", not handled
} LAN_KH_QUERY_E;

// A query's text (types 10, 16, 18) as the dispatch decoded it; signed_form:
// it came in the codec's signed format (its signature checked). A signed
// query that is a query and nothing else ("t", "s", "cid", and "dpId" for
// type 18) and that the replay guard takes shows the key once the clock is
// synced. Under the unsigned setting a query stamped with "t" stands in for
// it. Every other query shows nothing.
LAN_KH_QUERY_E lan_kh_query(LAN_PRO_CNTL_S* ctx, INT_T fd, UINT_T fr_type, const CHAR_T* text,
                            BOOL_T signed_form);

// A command the replay guard took on fd: the connection holds the key, once
// the clock is synced.
VOID_T lan_kh_command_taken(LAN_PRO_CNTL_S* ctx, INT_T fd);

BOOL_T lan_kh_is_keyed(LAN_PRO_CNTL_S* ctx, INT_T fd);
