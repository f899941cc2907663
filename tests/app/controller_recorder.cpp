/*
 * Test doubles for the controller hooks: each Record function appends its call's arguments to the
 * one shared ControllerRecorder, and Install empties that record and registers the functions as
 * hooks. Every write and every accessor takes the recorder's mutex, so the loop's threads can
 * record while a test reads copies. Install must run before the calls a test wants to see, because
 * it clears every list first.
 */
#include "controller_recorder.h"

#include <ostream>
#include <thread>

#include "app/controller/app_state.h"
#include "app/controller/controller_hooks.h"

namespace
{

// Records only calls with no device id, a value and a count of one. Strings and enums arrive as C
// text; every other type is read as a 32-bit integer and printed in decimal, so a boolean true is
// kept as "1".
OPERATE_RET RecordReport(const CHAR_T* dev_id, BYTE_T dp_id, DP_PROP_TP_E type, VOID_T* value, UINT_T cnt)
{
    if (dev_id != nullptr || value == nullptr || cnt != 1) {
        return OPRT_INVALID_PARM;
    }
    std::string text;
    if (type == PROP_STR || type == PROP_ENUM) {
        text = static_cast<const char*>(value);
    } else {
        text = std::to_string(*static_cast<const int32_t*>(value));
    }
    ControllerRecorder& r = Recorder();
    std::lock_guard<std::mutex> lk(r.mu);
    r.reports.push_back({dp_id, type, text, std::chrono::steady_clock::now()});
    return OPRT_OK;
}

OPERATE_RET RecordNotify(INT_T kind, const CHAR_T* picture, UINT_T size, INT_T content_type)
{
    if (kind != DOORBELL_NORMAL || content_type != NOTIFICATION_CONTENT_JPEG || picture == nullptr ||
        size == 0) {
        return OPRT_INVALID_PARM;
    }
    ControllerRecorder& r = Recorder();
    std::lock_guard<std::mutex> lk(r.mu);
    r.pictures.emplace_back(picture, size);
    return OPRT_OK;
}

VOID_T RecordReset(INT_T kind)
{
    ControllerRecorder& r = Recorder();
    std::lock_guard<std::mutex> lk(r.mu);
    r.resets.push_back(kind);
}

VOID_T RecordAudio(INT_T on)
{
    ControllerRecorder& r = Recorder();
    std::lock_guard<std::mutex> lk(r.mu);
    r.audio.push_back(on);
}

VOID_T RecordWifi(BYTE_T mode)
{
    // The caller holds NetDetlock: another thread cannot take it meanwhile.
    bool held = false;
    // The probe runs on a thread of its own because try_lock on a std::mutex the calling thread
    // already owns is undefined. held becomes true when the try fails, and the join makes it safe
    // to read afterwards.
    std::thread([&held]() {
        std::unique_lock<std::mutex> probe(RAVU_APP_State()->NetDetlock, std::try_to_lock);
        held = !probe.owns_lock();
    }).join();
    ControllerRecorder& r = Recorder();
    std::lock_guard<std::mutex> lk(r.mu);
    r.wifi.push_back({mode, held});
}

OPERATE_RET RecordSdWriteMode(INT_T mode)
{
    ControllerRecorder& r = Recorder();
    std::lock_guard<std::mutex> lk(r.mu);
    r.sd_write_modes.push_back(mode);
    return OPRT_OK;
}

VOID_T RecordSdFormat(VOID_T)
{
    ControllerRecorder& r = Recorder();
    std::lock_guard<std::mutex> lk(r.mu);
    ++r.sd_formats;
}

} // namespace

// A function-local static, built on first use, gives every caller the same instance.
ControllerRecorder& Recorder()
{
    static ControllerRecorder r;
    return r;
}

void ControllerRecorder::Install(bool all)
{
    {
        std::lock_guard<std::mutex> lk(mu);
        reports.clear();
        pictures.clear();
        resets.clear();
        audio.clear();
        wifi.clear();
        sd_write_modes.clear();
        sd_formats = 0;
    }
    CONTROLLER_HOOKS_S hooks{};
    hooks.dp_report = RecordReport;
    hooks.notify_door_bell = RecordNotify;
    hooks.reset_system = RecordReset;
    hooks.audio_switch = RecordAudio;
    hooks.wifi_start = RecordWifi;
    hooks.sd_set_write_mode = RecordSdWriteMode;
    hooks.sd_format_start = RecordSdFormat;
    // With all false, null is passed instead of the table, but the record is still cleared.
    SetControllerHooks(all ? &hooks : nullptr);
}

std::vector<DpReport> ControllerRecorder::Reports()
{
    std::lock_guard<std::mutex> lk(mu);
    return reports;
}

std::vector<std::string> ControllerRecorder::Pictures()
{
    std::lock_guard<std::mutex> lk(mu);
    return pictures;
}

std::vector<int> ControllerRecorder::Resets()
{
    std::lock_guard<std::mutex> lk(mu);
    return resets;
}

std::vector<int> ControllerRecorder::Audio()
{
    std::lock_guard<std::mutex> lk(mu);
    return audio;
}

std::vector<int> ControllerRecorder::SdWriteModes()
{
    std::lock_guard<std::mutex> lk(mu);
    return sd_write_modes;
}

std::vector<ControllerRecorder::WifiCall> ControllerRecorder::Wifi()
{
    std::lock_guard<std::mutex> lk(mu);
    return wifi;
}

// Leaves out the time stamp, as operator== does, so a failed comparison prints only the fields
// that were compared.
std::ostream& operator<<(std::ostream& os, const DpReport& r)
{
    return os << "{" << r.id << ", " << r.type << ", \"" << r.value << "\"}";
}
