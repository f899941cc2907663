/*
 * Remembers, in a ring of LAN_CFG_ONCE_SLOTS digests, which configuration documents were taken, so
 * that a repeat is refused. lan_cfg_once_load fills the single file-level ring from the record
 * store. lan_cfg_once_take digests the frame type with the text, checks it against the ring,
 * writes it at next and persists the ring through once_store. lan_cfg_once_unload clears only the
 * RAM copy.
 */
#include "device/lan/lan_cfg_once.h"

#include "base/log/log.h"
#include "device/guard/cmd_guard_doc.h"
#include "device_core/ws_db.h"

#include <array>
#include <cstring>
#include <string>

namespace
{

constexpr size_t kOnceDigestLen = CMD_GUARD_DIGEST_LEN;
using OnceDigest = GuardDigest;

// Stored as: next slot (1 byte), slots in use (1 byte), then the digests.
struct LAN_CFG_ONCE_S {
    std::array<OnceDigest, LAN_CFG_ONCE_SLOTS> taken{};
    UINT_T used = 0;
    UINT_T next = 0;
};

LAN_CFG_ONCE_S once;

VOID_T once_store()
{
    // Sized for a full ring, but only 2 + used digests' bytes are written.
    std::array<BYTE_T, 2 + LAN_CFG_ONCE_SLOTS * kOnceDigestLen> rec{};
    rec[0] = static_cast<BYTE_T>(once.next);
    rec[1] = static_cast<BYTE_T>(once.used);
    // Until the ring is full, next equals used, so slots 0..used-1 are the whole content; once it
    // is full, every slot is copied.
    for (UINT_T i = 0; i < once.used; ++i) {
        std::memcpy(rec.data() + 2 + i * kOnceDigestLen, once.taken[i].data(), kOnceDigestLen);
    }
    const OPERATE_RET ret =
        wd_common_write(LAN_CFG_ONCE_RECORD, rec.data(), static_cast<UINT_T>(2 + once.used * kOnceDigestLen));
    if (ret != OPRT_OK) {
        // This run still refuses the repeat; only a restart could forget it.
        PR_ERR("configuration frames taken: record not written %d", ret);
    }
}

} // namespace

VOID_T lan_cfg_once_load(VOID_T)
{
    // Starts empty, so a missing, unreadable or malformed record leaves no digests remembered.
    once = LAN_CFG_ONCE_S{};
    BYTE_T* rec = nullptr;
    UINT_T len = 0;
    if (wd_common_read(LAN_CFG_ONCE_RECORD, &rec, &len) != OPRT_OK || rec == nullptr) {
        return;
    }
    const UINT_T used = len >= 2 ? rec[1] : 0;
    // A record is refused unless its length matches its own count exactly: used 3 needs 2 + 3 *
    // kOnceDigestLen bytes.
    if (len < 2 || rec[0] >= LAN_CFG_ONCE_SLOTS || used > LAN_CFG_ONCE_SLOTS ||
        len != 2 + used * kOnceDigestLen) {
        PR_ERR("configuration frames taken: record of %u bytes unreadable, starting empty", len);
    } else {
        once.next = rec[0];
        once.used = used;
        for (UINT_T i = 0; i < used; ++i) {
            std::memcpy(once.taken[i].data(), rec + 2 + i * kOnceDigestLen, kOnceDigestLen);
        }
    }
    // Reached on both branches, so the read buffer is freed whether or not it was accepted.
    wd_common_free_data(rec);
}

VOID_T lan_cfg_once_unload(VOID_T)
{
    once = LAN_CFG_ONCE_S{};
}

BOOL_T lan_cfg_once_take(UINT_T fr_type, const CHAR_T* doc)
{
    // The type prefix, as in "7:" before the text, keeps the same text under two frame types as
    // two distinct digests.
    const std::string text = std::to_string(fr_type) + ":" + doc;
    const OnceDigest d = cmd_guard_digest(text.data(), text.size());
    for (UINT_T i = 0; i < once.used; ++i) {
        if (once.taken[i] == d) {
            PR_ERR("configuration frame refused: a repeat of one taken before (type %u)", fr_type);
            return FALSE;
        }
    }
    // With the ring full, next points at the oldest digest: used 32 and next 5 replace slot 5 and
    // move next to 6.
    once.taken[once.next] = d;
    once.next = (once.next + 1) % LAN_CFG_ONCE_SLOTS;
    once.used = once.used < LAN_CFG_ONCE_SLOTS ? once.used + 1 : once.used;
    // A failed write only logs: the document is still taken and still refused for the rest of this
    // run.
    once_store();
    return TRUE;
}
