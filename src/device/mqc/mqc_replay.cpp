/*
 * Decides whether a stamped command text may run. mqc_replay_in_window compares the stamp with the
 * clock. When the clock is synced, mqc_replay_take also checks a floor and a table of recent
 * stamp-and-digest pairs. Each taken command fills a free entry or evicts the oldest one, and an
 * eviction raises the floor to the evicted stamp so its repeats stay refused.
 */
#include "device/mqc/mqc_replay.h"

#include "base/crypto/sha256.h"
#include "base/log/log.h"

#include <array>
#include <cstring>

namespace
{

using Digest = std::array<BYTE_T, MQC_REPLAY_DIGEST_LEN>;

Digest digest_of(const CHAR_T* text)
{
    BYTE_T full[32];
    sha2(reinterpret_cast<const BYTE_T*>(text), std::strlen(text), full, 0);
    Digest d{};
    std::memcpy(d.data(), full, d.size());
    return d;
}

long long distance(TIME_T a, TIME_T b)
{
    // Computed in long long so that a stamp earlier than the other gives a negative result.
    return static_cast<long long>(a) - static_cast<long long>(b);
}

} // namespace

BOOL_T mqc_replay_in_window(TIME_T t, TIME_T now, BOOL_T synced)
{
    if (!synced) {
        return TRUE;
    }
    const long long off = distance(t, now);
    if (off > MQC_REPLAY_WINDOW_S || off < -MQC_REPLAY_WINDOW_S) {
        PR_ERR("command refused: time %u is %lld s from the clock (limit %d s)", static_cast<unsigned>(t),
               off, MQC_REPLAY_WINDOW_S);
        return FALSE;
    }
    return TRUE;
}

BOOL_T mqc_replay_take(MQC_REPLAY_S* tbl, TIME_T t, const CHAR_T* text, TIME_T now, BOOL_T synced)
{
    if (tbl == nullptr || text == nullptr) {
        return FALSE;
    }
    if (!synced) {
        return TRUE;
    }
    if (!mqc_replay_in_window(t, now, synced)) {
        return FALSE;
    }
    // A floor of 0 means no entry has been evicted yet.
    if (tbl->floor_t != 0 && distance(t, tbl->floor_t) <= 0) {
        PR_ERR("command refused: time %u is not after %u, whose commands were forgotten",
               static_cast<unsigned>(t), static_cast<unsigned>(tbl->floor_t));
        return FALSE;
    }
    const Digest d = digest_of(text);
    MQC_REPLAY_ENTRY_S* slot = nullptr;
    for (MQC_REPLAY_ENTRY_S& e : tbl->ent) {
        if (e.used && distance(now, e.t) > MQC_REPLAY_WINDOW_S) {
            e.used = FALSE; // out of the window: its repeat fails the time check
        }
        if (e.used && e.t == t && std::memcmp(e.digest, d.data(), d.size()) == 0) {
            PR_ERR("command refused: a repeat of one taken before (time %u)", static_cast<unsigned>(t));
            return FALSE;
        }
        if (!e.used) {
            // A free entry replaces an occupied candidate found earlier; among free entries the
            // first one wins.
            if (slot == nullptr || slot->used) {
                slot = &e;
            }
        } else if (slot == nullptr || (slot->used && distance(e.t, slot->t) < 0)) {
            slot = &e; // the oldest, while no slot is free
        }
    }
    // The floor rises only when an occupied entry is overwritten: evicting stamp 500 with floor 0
    // sets the floor to 500, so later commands stamped 500 or earlier are refused.
    if (slot->used && distance(slot->t, tbl->floor_t) > 0) {
        tbl->floor_t = slot->t;
    }
    slot->t = t;
    std::memcpy(slot->digest, d.data(), d.size());
    slot->used = TRUE;
    return TRUE;
}
