#include "device/lan/lan_keyholder.h"

#include "base/log/log.h"
#include "base/outside_text/json_whole.h"
#include "device/guard/cmd_guard_stamp.h"

#include <cJSON.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace
{

VOID_T mark_keyed(LAN_PRO_CNTL_S* ctx, INT_T fd)
{
    std::lock_guard<std::mutex> lock(ctx->mutex);
    LAN_CLIENT_S* c = lan_find_client_locked(ctx, fd);
    if (c != nullptr && !c->keyed) {
        c->keyed = TRUE;
        ++ctx->stats.keyed;
        PR_DEBUG("client %d holds the key", fd);
    }
}

// A query's members and nothing else: no document of another kind (a
// command, a report) passes for one. "s" is the signed format's sequence.
bool query_shape(UINT_T fr_type, const cJSON* root, BOOL_T signed_form)
{
    for (const cJSON* m = root->child; m != nullptr; m = m->next) {
        const bool stamp = std::strcmp(m->string, "t") == 0;
        const bool seq = signed_form && std::strcmp(m->string, "s") == 0 && cJSON_IsNumber(m);
        const bool id = std::strcmp(m->string, "cid") == 0 && cJSON_IsString(m);
        const bool dps =
            std::strcmp(m->string, "dpId") == 0 && fr_type == FRM_TP_QUERY_DP && cJSON_IsArray(m);
        if (!stamp && !seq && !id && !dps) {
            return false;
        }
    }
    return true;
}

} // namespace

INT_T lan_kh_slot_for_new(const LAN_CLIENT_S* clients, INT_T n, INT_T max, UINT_T addr, BOOL_T sessions)
{
    // A client that has sent no whole frame gives way before one that has:
    // a flood of connections held open or holding half a frame then never
    // pushes out a phone between its first frame and the proof of its key.
    // And a flood turns over the slots of its own address first: a phone
    // on another machine keeps its slot however late its first frame comes.
    n = std::min<INT_T>(n, LAN_SLOT_MAX);
    std::array<UINT_T, LAN_SLOT_MAX> addrs{};
    std::size_t others = 0;
    INT_T keyed = 0;
    for (INT_T i = 0; i < n; ++i) {
        if (clients[i].keyed) {
            ++keyed;
        } else {
            addrs[others++] = clients[i].addr;
        }
    }
    if (keyed >= LAN_CLIENT_MAX && !sessions) {
        return LAN_KH_NO_SLOT;
    }
    const auto held_end = addrs.begin() + static_cast<std::ptrdiff_t>(others);
    std::sort(addrs.begin(), held_end);
    const auto held = [&addrs, held_end](UINT_T a) {
        const auto r = std::equal_range(addrs.begin(), held_end, a);
        return r.second - r.first;
    };
    const bool own = held(addr) >= LAN_PENDING_PER_ADDR;
    if (!own && n < max) {
        return LAN_KH_FREE_SLOT;
    }
    const auto before = [clients](INT_T a, INT_T b) {
        if (clients[a].framed != clients[b].framed) {
            return !clients[a].framed;
        }
        return clients[a].since_ms < clients[b].since_ms;
    };
    INT_T pick = -1;
    std::ptrdiff_t pick_held = 0;
    for (INT_T i = 0; i < n; ++i) {
        const LAN_CLIENT_S& c = clients[i];
        if (c.keyed || (own && c.addr != addr)) {
            continue;
        }
        const std::ptrdiff_t h = own ? 0 : held(c.addr);
        if (pick < 0 || h > pick_held || (h == pick_held && before(i, pick))) {
            pick = i;
            pick_held = h;
        }
    }
    return pick >= 0 ? pick : LAN_KH_NO_SLOT;
}

INT_T lan_kh_session_gives_way(const LAN_CLIENT_S* clients, INT_T n, INT_T self)
{
    INT_T keyed = 0;
    INT_T pick = -1;
    for (INT_T i = 0; i < n; ++i) {
        const LAN_CLIENT_S& c = clients[i];
        if (c.fault || !c.keyed) {
            continue;
        }
        ++keyed;
        if (i != self && (pick < 0 || c.last_ms < clients[pick].last_ms)) {
            pick = i;
        }
    }
    return keyed > LAN_CLIENT_MAX ? pick : -1;
}

LAN_KH_QUERY_E lan_kh_query(LAN_PRO_CNTL_S* ctx, INT_T fd, UINT_T fr_type, const CHAR_T* text,
                            BOOL_T signed_form)
{
    if (!signed_form && ctx->policy.signs) {
        return LAN_KH_NOTHING; // anyone can make it: proves nothing, whatever it holds
    }
    cJSON* root = json_parse_whole_no_nul(text, std::strlen(text));
    if (!cJSON_IsObject(root) || (!signed_form && cJSON_GetObjectItem(root, "t") == nullptr)) {
        cJSON_Delete(root);
        if (signed_form) {
            PR_ERR("signed query refused: not one JSON object");
            return LAN_KH_REFUSED;
        }
        return LAN_KH_NOTHING;
    }
    TIME_T t = 0;
    if (!query_shape(fr_type, root, signed_form) || !cmd_guard_stamp(root, &t)) {
        PR_ERR("stamped query refused: not a query's members, or t no whole stamp");
        cJSON_Delete(root);
        return LAN_KH_REFUSED;
    }
    cJSON_Delete(root);
    const BOOL_T is_synced = lan_synced(ctx);
    if (!cmd_guard_take(&ctx->replay, text, lan_wall_s(ctx), is_synced)) {
        return LAN_KH_REFUSED;
    }
    if (!is_synced) {
        PR_NOTICE("stamped query answered: no key shown before the clock is synced");
        return LAN_KH_NOTHING;
    }
    mark_keyed(ctx, fd);
    return LAN_KH_SHOWN;
}

VOID_T lan_kh_command_taken(LAN_PRO_CNTL_S* ctx, INT_T fd)
{
    if (lan_synced(ctx)) {
        mark_keyed(ctx, fd);
    }
}

BOOL_T lan_kh_is_keyed(LAN_PRO_CNTL_S* ctx, INT_T fd)
{
    std::lock_guard<std::mutex> lock(ctx->mutex);
    const LAN_CLIENT_S* c = lan_find_client_locked(ctx, fd);
    return c != nullptr && c->keyed ? TRUE : FALSE;
}
