// The capability list: one record under a mutex, since modules enable their
// entries from their own threads while the application may upload.
#include "media/skill/ipc_skill.h"

#include "base/log/log.h"
#include "media/cloud_calls/media_cloud.h"
#include "media/ring/ring_buffer.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{

constexpr const CHAR_T* kSdkVersion = "3.8.6";

// The one capability record and the mutex that guards it: enable writes fields under the lock, and
// the text builder copies the whole record under it.
struct SkillCtl {
    std::mutex mtx;
    ravu_ipc_skill_info_s info{};
};

// A function-local static, so it is built on first use and every caller shares the same record.
SkillCtl& skill_ctl()
{
    static SkillCtl g_ctl;
    return g_ctl;
}

// Appends to a text of fixed capacity; remembers when anything did not fit.
class TextOut
{
public:
    TextOut(CHAR_T* buf, UINT_T cap) : buf_(buf), cap_(cap) {}
    // Formats at the current end and does nothing once something has failed to fit. vsnprintf
    // returns the length it wanted, so a result equal to the room left means the terminator was
    // cut: with cap 8 and 5 used, "ab" is kept, while "abc" sets the flag and len_ stays 5.
    __attribute__((format(printf, 2, 3))) void add(const CHAR_T* fmt, ...)
    {
        if (!fits()) {
            return;
        }
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(buf_ + len_, cap_ - len_, fmt, ap);
        va_end(ap);
        if (n < 0 || static_cast<UINT_T>(n) >= cap_ - len_) {
            overflow_ = true;
            return;
        }
        len_ += static_cast<UINT_T>(n);
    }
    bool fits() const { return !overflow_; }
    INT_T length() const { return static_cast<INT_T>(len_); }

private:
    CHAR_T* buf_;
    UINT_T cap_;
    UINT_T len_ = 0;
    bool overflow_ = false;
};

} // namespace

OPERATE_RET ravu_ipc_skill_enable(RAVU_IPC_SKILL_E skill, const VOID_T* param)
{
    if (param == nullptr) {
        PR_ERR("skill(%d) without a value", static_cast<int>(skill));
        return OPRT_INVALID_PARM;
    }
    SkillCtl& c = skill_ctl();
    const std::lock_guard<std::mutex> lock(c.mtx);
    ravu_ipc_skill_info_s& info = c.info;
    INT_T value = 0;
    // The gateway-info parameter is text, so only the other skills read an INT_T from param;
    // memcpy does not need param to be aligned.
    if (skill != RAVU_IPC_SKILL_CLOUDGW_INFO) {
        std::memcpy(&value, param, sizeof value);
    }
    switch (skill) {
    case RAVU_IPC_SKILL_CLOUDSTG:
        info.cloud_stg = value;
        break;
    case RAVU_IPC_SKILL_WEBRTC:
        info.webrtc = value;
        break;
    case RAVU_IPC_SKILL_LOWPOWER:
        info.low_power = value;
        break;
    case RAVU_IPC_SKILL_AIDETECT:
        info.ai_detect = value;
        break;
    case RAVU_IPC_SKILL_LOCALSTG:
        info.local_stg = value;
        break;
    case RAVU_IPC_SKILL_CLOUDGW:
        info.cloud_gw = value;
        break;
    case RAVU_IPC_SKILL_CLOUDGW_INFO: {
        // At most 511 characters, so the field always ends in a terminator.
        const CHAR_T* text = static_cast<const CHAR_T*>(param);
        const size_t len = strnlen(text, sizeof info.cloud_gw_info - 1);
        std::memcpy(info.cloud_gw_info, text, len);
        info.cloud_gw_info[len] = '\0';
        break;
    }
    case RAVU_IPC_SKILL_DOORBELLSTG:
        info.door_bell_stg = value;
        break;
    case RAVU_IPC_SKILL_P2P:
        info.p2p = value;
        break;
    case RAVU_IPC_SKILL_PX:
        info.px = value;
        break;
    // An unknown skill changes nothing but still returns OPRT_OK.
    default:
        PR_ERR("unknown skill(%d)", static_cast<int>(skill));
        break;
    }
    return OPRT_OK;
}

INT_T ravu_ipc_skill_text(CHAR_T* buf, UINT_T cap)
{
    if (buf == nullptr || cap == 0) {
        return OPRT_COM_ERROR;
    }
    // The record is copied under the lock and formatted after the lock is released, so the
    // ring-buffer query below runs without the mutex.
    ravu_ipc_skill_info_s info{};
    {
        SkillCtl& c = skill_ctl();
        const std::lock_guard<std::mutex> lock(c.mtx);
        info = c.info;
    }
    // Keys appear in this order, and an entry whose value is 0 is left out.
    const std::array<std::pair<const CHAR_T*, INT_T>, 9> items = {{
        {"aiDetect", info.ai_detect},
        {"cloudGW", info.cloud_gw},
        {"cloudStorage", info.cloud_stg},
        {"doorbellStorage", info.door_bell_stg},
        {"localStorage", info.local_stg},
        {"lowPower", info.low_power},
        {"webrtc", info.webrtc},
        {"p2p", info.p2p},
        {"px", info.px},
    }};
    TextOut out(buf, cap);
    // Each quote goes out as a backslash and a quote; the SDK version is always the first key.
    out.add("{\\\"sdk_version\\\":\\\"%s\\\"", kSdkVersion);
    for (const auto& [name, value] : items) {
        if (value != 0) {
            out.add(",\\\"%s\\\":%d", name, value);
        }
    }
    out.add(",\\\"video_num\\\":%d", ravu_ipc_ring_buffer_get_video_num_skill());
    // The stored gateway fragment is inserted unchanged after a comma, so it has to be key-value
    // text escaped the same way.
    if (info.cloud_gw_info[0] != '\0') {
        out.add(",%s", info.cloud_gw_info);
    }
    out.add("}");
    // On overflow, buf is emptied and the caller gets OPRT_COM_ERROR instead of a length.
    if (!out.fits()) {
        buf[0] = '\0';
        return OPRT_COM_ERROR;
    }
    return out.length();
}

OPERATE_RET ravu_ipc_upload_skills(VOID_T)
{
    std::array<CHAR_T, RAVU_IPC_SKILL_TEXT_LEN> text{};
    if (ravu_ipc_skill_text(text.data(), text.size()) < 0) {
        PR_ERR("skill buf is not enough");
        return OPRT_COM_ERROR;
    }
    // The text is logged whether or not the cloud call succeeds, and the call's own code is
    // returned.
    const OPERATE_RET rc = media_cloud_update_skill(nullptr, text.data());
    PR_NOTICE("upload data: %s", text.data());
    return rc;
}
