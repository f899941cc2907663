// What the device remembers of its own offers across restarts: the last one
// it tried, by version and HMAC, and whether its image was stored or how
// often it failed. A stored offer is never taken again; a failed one only
// after a back-off, so a bad image or a stored one on a board that keeps its
// version cannot turn into a loop of downloads and restarts.
#include "device/jobs/gw_upgrade_memory.h"

#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "base/time/uni_time.h"
#include "device_core/ws_db.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{

constexpr const CHAR_T* kKey = "gw_ug_mem";
constexpr BYTE_T kStatFailed = 1;
constexpr BYTE_T kStatStored = 2;
constexpr INT_T kMaxDoublings = 4; // 2 h, 4 h, 8 h, 16 h, then 24 h
constexpr INT_T kFailsCap = 1000;

struct UgMemory {
    CHAR_T ver[sizeof FW_UG_S::sw_ver] = {};
    CHAR_T hmac[sizeof FW_UG_S::fw_hmac] = {};
    BYTE_T stat = 0;
    INT_T fails = 0; // tries of this offer in a row not followed by a stored image
    INT_T at = 0;    // POSIX seconds of the last try
};

struct UG_MEM_CTL_S {
    // Serialises the record's read-modify-write between the download thread,
    // the checks on "cmmod" and the application's calls.
    std::mutex m;
};

std::mutex& mem_lock()
{
    static UG_MEM_CTL_S c;
    return c.m;
}

std::array<QZ_DB_RW_S, 5> table(UgMemory* m)
{
    return {{{"ver", VT_STRING, m->ver, sizeof m->ver},
             {"hmac", VT_STRING, m->hmac, sizeof m->hmac},
             {"stat", VT_BYTE, &m->stat, 1},
             {"fails", VT_INT, &m->fails, sizeof m->fails},
             {"at", VT_INT, &m->at, sizeof m->at}}};
}

// An absent or unreadable record is no memory at all.
UgMemory load()
{
    UgMemory m;
    BYTE_T* data = nullptr;
    UINT_T len = 0;
    if (wd_common_read(kKey, &data, &len) != OPRT_OK) {
        return m;
    }
    auto t = table(&m);
    const OPERATE_RET rc = wd_utils_deserialize(reinterpret_cast<const CHAR_T*>(data), t.data(), t.size());
    wd_common_free_data(data);
    if (rc != OPRT_OK || (m.stat != kStatFailed && m.stat != kStatStored) || m.fails < 0) {
        PR_ERR("upgrade memory unreadable %d: forgotten", rc);
        return UgMemory{};
    }
    return m;
}

OPERATE_RET save(UgMemory m)
{
    auto t = table(&m);
    CHAR_T* text = nullptr;
    UINT_T len = 0;
    OPERATE_RET rc = wd_utils_serialize(t.data(), t.size(), &text, &len);
    if (rc == OPRT_OK) {
        rc = wd_common_write(kKey, reinterpret_cast<const BYTE_T*>(text), len);
        wd_utils_free_outbuf(text);
    }
    if (rc != OPRT_OK) {
        PR_ERR("upgrade memory not written %d", rc);
    }
    return rc;
}

bool same_offer(const UgMemory& m, const FW_UG_S& fw)
{
    return m.stat != 0 && strncmp(m.ver, fw.sw_ver, sizeof m.ver) == 0 &&
           strncmp(m.hmac, fw.fw_hmac, sizeof m.hmac) == 0;
}

UgMemory of_offer(const FW_UG_S& fw)
{
    UgMemory m;
    std::snprintf(m.ver, sizeof m.ver, "%.*s", static_cast<int>(sizeof m.ver - 1), fw.sw_ver);
    std::snprintf(m.hmac, sizeof m.hmac, "%.*s", static_cast<int>(sizeof m.hmac - 1), fw.fw_hmac);
    return m;
}

enum UG_HOLD_E { UG_HOLD_NONE, UG_HOLD_STORED, UG_HOLD_BACKOFF };

// The offer as remembered; logs why it is held back. Without backoff only a
// stored image holds it.
UG_HOLD_E hold_of(const FW_UG_S& fw, bool backoff)
{
    std::lock_guard<std::mutex> lock(mem_lock());
    const UgMemory m = load();
    if (!same_offer(m, fw)) {
        return UG_HOLD_NONE;
    }
    if (m.stat == kStatStored) {
        PR_NOTICE("upgrade offer %s already stored: not taken again", log_esc(fw.sw_ver).s);
        return UG_HOLD_STORED;
    }
    if (!backoff) {
        return UG_HOLD_NONE;
    }
    // A clock behind the try keeps the offer waiting: it only ever delays.
    const int64_t now = uni_time_get_posix();
    const int64_t due = int64_t{m.at} + gw_upgrade_backoff_s(static_cast<UINT_T>(m.fails));
    if (now < due) {
        PR_NOTICE("upgrade offer %s tried %d times: not taken before %lld", log_esc(fw.sw_ver).s, m.fails,
                  static_cast<long long>(due));
        return UG_HOLD_BACKOFF;
    }
    return UG_HOLD_NONE;
}

} // namespace

UINT_T gw_upgrade_backoff_s(UINT_T fails)
{
    if (fails == 0) {
        return 0;
    }
    const UINT_T doublings = std::min<UINT_T>(fails - 1, kMaxDoublings);
    return std::min<UINT_T>(UG_BACKOFF_FIRST_S << doublings, UG_BACKOFF_MAX_S);
}

BOOL_T gw_upgrade_offer_allowed(const FW_UG_S* fw)
{
    return fw != nullptr && hold_of(*fw, true) == UG_HOLD_NONE ? TRUE : FALSE;
}

BOOL_T gw_upgrade_offer_stored_before(const FW_UG_S* fw)
{
    return fw != nullptr && hold_of(*fw, false) == UG_HOLD_STORED ? TRUE : FALSE;
}

OPERATE_RET gw_upgrade_offer_tried(const FW_UG_S* fw)
{
    if (fw == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> lock(mem_lock());
    const UgMemory old = load();
    UgMemory m = of_offer(*fw);
    m.stat = kStatFailed;
    // The count only selects the back-off: it stops growing long before it could wrap.
    m.fails = same_offer(old, *fw) && old.stat == kStatFailed ? std::min(old.fails, kFailsCap) + 1 : 1;
    m.at = static_cast<INT_T>(uni_time_get_posix());
    PR_NOTICE("upgrade offer %s try %d, taken again after %u s unless stored", log_esc(fw->sw_ver).s, m.fails,
              gw_upgrade_backoff_s(static_cast<UINT_T>(m.fails)));
    return save(m);
}

OPERATE_RET gw_upgrade_offer_stored(const FW_UG_S* fw)
{
    if (fw == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> lock(mem_lock());
    UgMemory m = of_offer(*fw);
    m.stat = kStatStored;
    PR_NOTICE("upgrade offer %s stored: not taken again", log_esc(fw->sw_ver).s);
    return save(m);
}
