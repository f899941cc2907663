#include "device/guard/cmd_guard.h"

#include "base/log/log.h"
#include "device/guard/cmd_guard_doc.h"
#include "device_core/ws_db.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

long long distance(TIME_T a, TIME_T b)
{
    return static_cast<long long>(a) - static_cast<long long>(b);
}

bool same(const BYTE_T* a, const GuardDigest& d)
{
    return std::memcmp(a, d.data(), d.size()) == 0;
}

bool in_window(long long off)
{
    return off <= CMD_GUARD_WINDOW_S && off >= -CMD_GUARD_WINDOW_S;
}

// --- documents sent within the window

bool sent_live(const CMD_GUARD_SENT_S& e, TIME_T now)
{
    return e.used && in_window(distance(now, e.at));
}

bool sent_before(const CMD_GUARD_S* tbl, const GuardDigest& own, TIME_T now)
{
    for (const CMD_GUARD_SENT_S& e : tbl->sent) {
        if (sent_live(e, now) && same(e.digest, own)) {
            return true;
        }
    }
    return false;
}

VOID_T sent_add(CMD_GUARD_S* tbl, const GuardDoc& doc, TIME_T now)
{
    CMD_GUARD_SENT_S* slot = nullptr;
    for (CMD_GUARD_SENT_S& e : tbl->sent) {
        if (sent_live(e, now) && same(e.digest, doc.own)) {
            slot = &e; // the same document again: its time moves on
            break;
        }
        if (!sent_live(e, now)) {
            if (slot == nullptr || sent_live(*slot, now)) {
                slot = &e;
            }
        } else if (slot == nullptr || (sent_live(*slot, now) && distance(e.at, slot->at) < 0)) {
            slot = &e; // the oldest, while no slot is free
        }
    }
    if (sent_live(*slot, now) && !same(slot->digest, doc.own) && distance(slot->t, tbl->sent_floor_t) > 0) {
        tbl->sent_floor_t = slot->t;
    }
    slot->at = now;
    slot->t = doc.t;
    std::memcpy(slot->digest, doc.own.data(), doc.own.size());
    slot->used = TRUE;
}

// --- contents met, least recently met first to go

bool body_met(const CMD_GUARD_BODY_S (&arr)[CMD_GUARD_BODY_SLOTS], const GuardDigest& body)
{
    for (const CMD_GUARD_BODY_S& e : arr) {
        if (e.used && same(e.digest, body)) {
            return true;
        }
    }
    return false;
}

VOID_T body_meet(CMD_GUARD_BODY_S (&arr)[CMD_GUARD_BODY_SLOTS], UINT_T* seq, const GuardDigest& body)
{
    CMD_GUARD_BODY_S* slot = nullptr;
    for (CMD_GUARD_BODY_S& e : arr) {
        if (e.used && same(e.digest, body)) {
            slot = &e;
            break;
        }
        if (slot == nullptr || (slot->used && (!e.used || e.last < slot->last))) {
            slot = &e;
        }
    }
    slot->last = ++*seq;
    std::memcpy(slot->digest, body.data(), body.size());
    slot->used = TRUE;
}

// --- stamps: when the device first met each

CMD_GUARD_STAMP_S& stamp_slot(CMD_GUARD_S* tbl, TIME_T t)
{
    return tbl->stamp[t % CMD_GUARD_STAMP_SLOTS];
}

// Seconds since t was first met; -1 when it was not, or when that lies
// outside the window (a clock step since: the sighting tells nothing).
long long stamp_age(CMD_GUARD_S* tbl, TIME_T t, TIME_T now)
{
    const CMD_GUARD_STAMP_S& s = stamp_slot(tbl, t);
    if (t == 0 || s.t != t) {
        return -1;
    }
    const long long age = distance(now, s.first);
    return age >= 0 && age <= CMD_GUARD_WINDOW_S + CMD_GUARD_STAMP_AGE_S ? age : -1;
}

VOID_T stamp_meet(CMD_GUARD_S* tbl, TIME_T t, TIME_T now)
{
    if (t != 0 && stamp_age(tbl, t, now) < 0) {
        stamp_slot(tbl, t) = CMD_GUARD_STAMP_S{t, now};
    }
}

// --- the refusals beyond the window and the repeats

bool own_document(const CMD_GUARD_S* tbl, const GuardDoc& doc, TIME_T t, TIME_T now)
{
    if (!sent_before(tbl, doc.own, now)) {
        return false;
    }
    PR_ERR("command refused: a document the device sent itself (time %u)", static_cast<unsigned>(t));
    return true;
}

// Known content under a stamp the device met elsewhere longer ago than two
// commands of one second lie apart: an old command whose stamp block was
// replaced by that of a fresher frame.
bool moved_stamp(CMD_GUARD_S* tbl, const GuardDoc& doc, TIME_T t, TIME_T now)
{
    if (!body_met(tbl->taken_body, doc.body) && !body_met(tbl->sent_body, doc.body)) {
        return false;
    }
    const long long age = stamp_age(tbl, t, now);
    if (age <= CMD_GUARD_STAMP_AGE_S) {
        return false;
    }
    PR_ERR("command refused: its content was met before and its time %u in another document %lld s ago",
           static_cast<unsigned>(t), age);
    return true;
}

bool under_floor(TIME_T t, TIME_T floor_t, const CHAR_T* what)
{
    if (floor_t == 0 || distance(t, floor_t) > 0) {
        return false;
    }
    PR_ERR("command refused: time %u is not after %u, whose %s were forgotten", static_cast<unsigned>(t),
           static_cast<unsigned>(floor_t), what);
    return true;
}

// The slot a taken command goes to, or NULL (logged) when it repeats one.
CMD_GUARD_ENTRY_S* repeat_or_slot(CMD_GUARD_S* tbl, TIME_T t, const GuardDigest& d, TIME_T now, BOOL_T synced)
{
    CMD_GUARD_ENTRY_S* slot = nullptr;
    for (CMD_GUARD_ENTRY_S& e : tbl->ent) {
        if (synced && e.used && distance(now, e.t) > CMD_GUARD_WINDOW_S) {
            e.used = FALSE; // out of the window: its repeat fails the time check
        }
        if (e.used && e.t == t && same(e.digest, d)) {
            PR_ERR("command refused: a repeat of one taken before (time %u)", static_cast<unsigned>(t));
            return nullptr;
        }
        if (!e.used) {
            if (slot == nullptr || slot->used) {
                slot = &e;
            }
        } else if (slot == nullptr || (slot->used && distance(e.t, slot->t) < 0)) {
            slot = &e; // the oldest, while no slot is free
        }
    }
    return slot;
}

// then(its forms, or NULL for a text that is not a JSON object), under the
// table's lock.
template <typename Then> BOOL_T with_doc(CMD_GUARD_S* tbl, const CHAR_T* text, Then then)
{
    if (tbl == nullptr || text == nullptr) {
        return FALSE;
    }
    GuardDoc doc{};
    const bool is_doc = cmd_guard_doc(text, tbl->signed_frames == TRUE, &doc);
    const std::lock_guard<std::mutex> lock(tbl->lock);
    return then(is_doc ? &doc : nullptr);
}

bool own(const CMD_GUARD_S* tbl, const GuardDoc* doc, TIME_T t, TIME_T now)
{
    return doc != nullptr && own_document(tbl, *doc, t, now);
}

// --- the floor kept in the store

// The form kept before the two slots: the floor as decimal text in a record
// of the store. UINT32_MAX when it is not what this code wrote.
TIME_T old_record(const CHAR_T* record)
{
    BYTE_T* val = nullptr;
    UINT_T len = 0;
    if (wd_common_read(record, &val, &len) != OPRT_OK) {
        return 0; // none kept
    }
    const std::string text(reinterpret_cast<const CHAR_T*>(val), len);
    wd_common_free_data(val);
    CHAR_T* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || v > UINT32_MAX) {
        PR_ERR("command guard: the floor kept in %s is unreadable; every stamp is refused", record);
        return UINT32_MAX;
    }
    return static_cast<TIME_T>(v);
}

// The pair's value: the floor in the low 32 bits, and above it the highest
// stamp taken below the floor plus one (0: not known, as in a value an
// older build wrote).
constexpr int kBelowShift = 32;

UINT64_T keep_value(const CMD_GUARD_S* tbl)
{
    const UINT64_T below = tbl->below_known ? static_cast<UINT64_T>(tbl->below_t) + 1 : 0;
    return static_cast<UINT64_T>(tbl->high_t) | (below << kBelowShift);
}

// The slots are made here, at the start, so that a command's write is one
// fsync; a floor of the record kept before moves into them, then leaves.
VOID_T keep_read(CMD_GUARD_S* tbl)
{
    if (tbl->record[0] == '\0') {
        return;
    }
    UINT64_T v = 0;
    const OPERATE_RET rc = wd_pair_read(tbl->record, &v);
    const UINT64_T below = v >> kBelowShift;
    const TIME_T floor_t = static_cast<TIME_T>(v);
    if (rc == OPRT_OK && (below == 0 || below - 1 < floor_t || (floor_t == 0 && below == 1))) {
        tbl->kept_t = floor_t;
        tbl->below_known = below != 0 ? TRUE : FALSE;
        tbl->below_t = below != 0 ? static_cast<TIME_T>(below - 1) : 0;
        return;
    }
    if (rc == OPRT_INVALID_PARM) {
        return; // no store open: nothing could be kept
    }
    if (rc != OPRT_KVS_KEY_NOT_FOUND) {
        // Neither slot whole, or not what this code writes: every stamp is
        // taken for one met.
        PR_ERR("command guard: the floor kept for %s is unreadable; every stamp is refused", tbl->record);
        tbl->kept_t = UINT32_MAX;
        tbl->below_known = FALSE;
        return;
    }
    tbl->kept_t = old_record(tbl->record);
    tbl->below_known = tbl->kept_t == 0 ? TRUE : FALSE;
    if (wd_pair_write(tbl->record, tbl->kept_t) == OPRT_OK) {
        wd_common_delete(tbl->record);
    }
}

VOID_T keep_store(CMD_GUARD_S* tbl)
{
    if (tbl->record[0] == '\0') {
        return;
    }
    if (wd_pair_write(tbl->record, keep_value(tbl)) != OPRT_OK) {
        PR_ERR("command guard: floor %u not kept for %s: a restart forgets it",
               static_cast<unsigned>(tbl->high_t), tbl->record);
    }
}

// Before the command acts: a power cut right after it must not let it act
// again. A stamp between the two kept moves the lower one.
VOID_T keep_write(CMD_GUARD_S* tbl, TIME_T t)
{
    if (distance(t, tbl->high_t) > 0) {
        tbl->below_t = tbl->high_t;
        tbl->below_known = TRUE;
        tbl->high_t = t;
    } else if (tbl->below_known && distance(t, tbl->high_t) < 0 && distance(t, tbl->below_t) > 0) {
        tbl->below_t = t;
    } else {
        return;
    }
    keep_store(tbl);
}

bool no_stamp(TIME_T t)
{
    if (t != 0) {
        return false;
    }
    PR_ERR("command refused: no whole stamp \"t\" from 1 to 4294967295");
    return true;
}

bool under_kept(const CMD_GUARD_S* tbl, TIME_T t)
{
    if (tbl->kept_t == 0 || distance(t, tbl->kept_t) > 0) {
        return false;
    }
    PR_ERR("command refused: time %u is not after %u, taken before the device started",
           static_cast<unsigned>(t), static_cast<unsigned>(tbl->kept_t));
    return true;
}

// Once synced, a floor ahead of the clock by more than the window (a stamp
// taken before the sync, or a clock that jumped) comes back to the highest
// stamp taken below it when that one is known and within the window: the
// stamp far ahead is the window's to refuse, every other taken stays under
// the floor, and the owner's commands are taken at once. Else it comes back
// to the clock plus the window, and the owner's commands wait for the clock.
VOID_T pull_floor(CMD_GUARD_S* tbl, TIME_T now, BOOL_T synced)
{
    const TIME_T limit = static_cast<TIME_T>(now + CMD_GUARD_WINDOW_S);
    if (!synced || distance(limit, now) != CMD_GUARD_WINDOW_S || distance(tbl->high_t, limit) <= 0) {
        return;
    }
    const TIME_T back = tbl->below_known && distance(tbl->below_t, limit) <= 0 ? tbl->below_t : limit;
    PR_WARN("command guard: floor %u is %lld s ahead of the clock; brought back to %u",
            static_cast<unsigned>(tbl->high_t), distance(tbl->high_t, now), static_cast<unsigned>(back));
    if (distance(tbl->kept_t, back) > 0) {
        tbl->kept_t = back;
    }
    // What lies below the floor brought back is not known.
    tbl->high_t = back;
    tbl->below_t = 0;
    tbl->below_known = FALSE;
    keep_store(tbl);
}

} // namespace

BOOL_T cmd_guard_in_window(TIME_T t, TIME_T now, BOOL_T synced)
{
    if (!synced) {
        return TRUE;
    }
    const long long off = distance(t, now);
    if (!in_window(off)) {
        PR_ERR("command refused: time %u is %lld s from the clock (limit %d s)", static_cast<unsigned>(t),
               off, CMD_GUARD_WINDOW_S);
        return FALSE;
    }
    return TRUE;
}

VOID_T cmd_guard_init(CMD_GUARD_S* tbl, const CHAR_T* record, BOOL_T signed_frames)
{
    const std::lock_guard<std::mutex> lock(tbl->lock);
    std::snprintf(tbl->record, sizeof tbl->record, "%s", record != nullptr ? record : "");
    tbl->signed_frames = signed_frames;
    tbl->kept_t = 0;
    tbl->high_t = 0;
    tbl->below_t = 0;
    tbl->below_known = TRUE; // nothing taken yet
    std::memset(tbl->ent, 0, sizeof tbl->ent);
    tbl->floor_t = 0;
    std::memset(tbl->sent, 0, sizeof tbl->sent);
    tbl->sent_floor_t = 0;
    std::memset(tbl->taken_body, 0, sizeof tbl->taken_body);
    std::memset(tbl->sent_body, 0, sizeof tbl->sent_body);
    tbl->body_seq = 0;
    std::memset(tbl->stamp, 0, sizeof tbl->stamp);
    keep_read(tbl);
    tbl->high_t = tbl->kept_t;
}

BOOL_T cmd_guard_take(CMD_GUARD_S* tbl, const CHAR_T* text, TIME_T now, BOOL_T synced)
{
    return with_doc(tbl, text, [&](const GuardDoc* doc) {
        const TIME_T t = doc != nullptr ? doc->t : 0;
        pull_floor(tbl, now, synced);
        if (no_stamp(t) || under_kept(tbl, t) || !cmd_guard_in_window(t, now, synced) ||
            under_floor(t, tbl->floor_t, "commands") || under_floor(t, tbl->sent_floor_t, "documents sent")) {
            return FALSE;
        }
        // An exact repeat is told as one before it is told as the device's own.
        const GuardDigest d = cmd_guard_digest(text, std::strlen(text));
        CMD_GUARD_ENTRY_S* slot = repeat_or_slot(tbl, t, d, now, synced);
        if (slot == nullptr || own(tbl, doc, t, now) ||
            (!tbl->signed_frames && moved_stamp(tbl, *doc, t, now))) {
            return FALSE;
        }
        if (slot->used && distance(slot->t, tbl->floor_t) > 0) {
            tbl->floor_t = slot->t;
        }
        slot->t = t;
        std::memcpy(slot->digest, d.data(), d.size());
        slot->used = TRUE;
        body_meet(tbl->taken_body, &tbl->body_seq, doc->body);
        stamp_meet(tbl, t, now);
        keep_write(tbl, t);
        return TRUE;
    });
}

VOID_T cmd_guard_note_sent(CMD_GUARD_S* tbl, const CHAR_T* text, TIME_T now)
{
    GuardDoc doc{};
    if (tbl == nullptr || !cmd_guard_doc(text, tbl->signed_frames == TRUE, &doc)) {
        return;
    }
    const std::lock_guard<std::mutex> lock(tbl->lock);
    sent_add(tbl, doc, now);
    body_meet(tbl->sent_body, &tbl->body_seq, doc.body);
    stamp_meet(tbl, doc.t, now);
}

BOOL_T cmd_guard_not_own(CMD_GUARD_S* tbl, const CHAR_T* text, TIME_T now, BOOL_T synced)
{
    return with_doc(tbl, text, [&](const GuardDoc* doc) {
        const TIME_T t = doc != nullptr ? doc->t : 0;
        if (own(tbl, doc, t, now)) {
            return FALSE;
        }
        if (synced) {
            stamp_meet(tbl, t, now);
        }
        return TRUE;
    });
}
