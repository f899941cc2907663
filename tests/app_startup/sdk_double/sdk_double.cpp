/*
 * Implements the SDK entry points the start-up code calls by appending one line per call to a
 * shared journal and mostly returning success. A few calls carry behaviour: init_sdk keeps a copy
 * of the environment struct, start_sdk replays a comma-separated list of status codes into the
 * status callback that struct registered, on a background thread, the service-time calls answer
 * from a stored time, and dp_report also keeps a Report. All of this state sits in one
 * function-local State guarded by one mutex. The sdkdouble functions let a test reset it, set
 * inputs before start-up and read the journal, reports and environment back.
 */
#include "sdk_double.h"

#include "app/media/transfer_link.h"
#include "media/cloud_storage/ravu_ipc_cloud_storage.h"
#include "media/facade/ravu_ipc_sdk.h"
#include "media/ipc_media_info.h"
#include "media/notify/ai_detect_storage.h"
#include "media/notify/ravu_ipc_notify.h"
#include "media/skill/ipc_skill.h"
#include "media/stream_storage/ss_playback.h"
#include "media/stream_storage/stream_storage.h"
#include "media/video_msg/ravu_ipc_video_msg.h"
#include "rtc/engine/ravu_p2p_rtc.h"
#include "rtc/transfer/ravu_ipc_transfer.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace
{

// statuses defaults to "12,7"; statuses_set records that a test chose the list, which then wins
// over the RAVU_SDK_DOUBLE_STATUS variable.
struct State {
    std::mutex m;
    std::vector<std::string> journal;
    std::vector<sdkdouble::Report> reports;
    RAVU_IPC_ENV_VAR_S env{};
    std::string statuses = "12,7";
    bool statuses_set = false;
    long utc = 1700000000;
    int zone = 3600;
    std::thread status_thread;
    // A std::thread still joinable when destroyed calls std::terminate, so a replay still running
    // at process exit is joined first.
    ~State()
    {
        if (status_thread.joinable()) {
            status_thread.join();
        }
    }
};

State& st()
{
    // Built on first use, so calls arriving before any test has run still find it constructed.
    static State s;
    return s;
}

void note_line(const std::string& what)
{
    State& s = st();
    std::lock_guard<std::mutex> lock(s.m);
    s.journal.push_back(what);
    // Written while the lock is held, so lines from the status thread and the caller never
    // interleave in the mirror file; the file is reopened in append mode for each line.
    if (const char* file = std::getenv("RAVU_SDK_DOUBLE_LOG"); file != nullptr) {
        std::ofstream(file, std::ios::app) << what << '\n';
    }
}

std::string value_text(DP_PROP_TP_E type, const VOID_T* value)
{
    if (value == nullptr) {
        return "null";
    }
    // Strings and enums arrive as char pointers; every other type is read as a 32-bit integer.
    if (type == PROP_STR || type == PROP_ENUM) {
        return static_cast<const char*>(value);
    }
    return std::to_string(*static_cast<const int32_t*>(value));
}

} // namespace

namespace sdkdouble
{

void note(const std::string& what)
{
    note_line(what);
}

void reset()
{
    // Joined before the lock is taken: the replay thread takes the same mutex in note_line, so
    // joining while holding it would deadlock.
    join_status_thread();
    State& s = st();
    std::lock_guard<std::mutex> lock(s.m);
    s.journal.clear();
    s.reports.clear();
    s.env = RAVU_IPC_ENV_VAR_S{};
    s.statuses = "12,7";
    s.statuses_set = false;
    s.utc = 1700000000;
    s.zone = 3600;
}

std::vector<std::string> journal()
{
    std::lock_guard<std::mutex> lock(st().m);
    // Returns a copy, so callers can scan it while the status thread keeps appending.
    return st().journal;
}

int index_of(const std::string& prefix)
{
    const std::vector<std::string> j = journal();
    for (size_t i = 0; i < j.size(); ++i) {
        // rfind at position 0 is a prefix test, so "status" matches "status 12"; the first match
        // wins.
        if (j[i].rfind(prefix, 0) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::vector<Report> reports()
{
    std::lock_guard<std::mutex> lock(st().m);
    return st().reports;
}

RAVU_IPC_ENV_VAR_S env()
{
    std::lock_guard<std::mutex> lock(st().m);
    return st().env;
}

void set_status_sequence(const std::string& codes)
{
    std::lock_guard<std::mutex> lock(st().m);
    st().statuses = codes;
    // start_sdk reads the list when it is called, so this must come after reset and before
    // start-up reaches start_sdk.
    st().statuses_set = true;
}

void join_status_thread()
{
    // Not under the lock, for the same reason as in reset.
    if (st().status_thread.joinable()) {
        st().status_thread.join();
    }
}

void set_service_time(long utc, int zone)
{
    std::lock_guard<std::mutex> lock(st().m);
    st().utc = utc;
    st().zone = zone;
}

} // namespace sdkdouble

OPERATE_RET ravu_ipc_init_sdk(const RAVU_IPC_ENV_VAR_S* p_var)
{
    if (p_var == nullptr) {
        return OPRT_INVALID_PARM;
    }
    {
        std::lock_guard<std::mutex> lock(st().m);
        st().env = *p_var;
    }
    note_line(std::string("init_sdk ") + p_var->uuid);
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_start_sdk(WIFI_INIT_MODE_E wifi_mode, const CHAR_T* pToken)
{
    note_line("start_sdk " + std::to_string(wifi_mode) + " " + (pToken != nullptr ? pToken : "(null)"));
    State& s = st();
    std::string codes;
    RAVU_IPC_STATUS_CB cb = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.m);
        codes = s.statuses;
        // Precedence: a list set by the test, then the environment variable, then the default
        // "12,7".
        if (!s.statuses_set) {
            if (const char* env = std::getenv("RAVU_SDK_DOUBLE_STATUS"); env != nullptr) {
                codes = env;
            }
        }
        // The callback comes from the environment stored by init_sdk; if init_sdk has not run, cb
        // is null and every code is skipped.
        cb = s.env.status_changed_cb;
    }
    // An earlier replay is joined first, because assigning to a joinable std::thread terminates
    // the process.
    sdkdouble::join_status_thread();
    s.status_thread = std::thread([codes, cb] {
        std::istringstream in(codes);
        std::string code;
        while (std::getline(in, code, ',')) {
            // Empty items, as in "12,,7" or a trailing comma, are skipped without a pause.
            if (code.empty() || cb == nullptr) {
                continue;
            }
            // The 20 ms pause before each code lets start_sdk return before the first status
            // arrives, and spaces the codes out in list order.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            note_line("status " + code);
            // atoi gives 0 for text that is not a number, and the result is cut to one byte.
            cb(static_cast<BYTE_T>(std::atoi(code.c_str())));
        }
    });
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_set_log_attr(INT_T log_level, const CHAR_T* file)
{
    note_line("set_log_attr " + std::to_string(log_level) + " " + (file != nullptr ? file : ""));
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_get_service_time(TIME_T* time_utc, INT_T* time_zone)
{
    std::lock_guard<std::mutex> lock(st().m);
    // A stored time of 0 means no time: the call fails and leaves both outputs untouched.
    if (st().utc == 0) {
        return OPRT_COM_ERROR;
    }
    *time_utc = static_cast<TIME_T>(st().utc);
    *time_zone = st().zone;
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_get_service_time_force(TIME_T* time_utc, INT_T* time_zone)
{
    // Only the forced call is journalled; the plain form records nothing.
    note_line("get_service_time_force");
    return ravu_ipc_get_service_time(time_utc, time_zone);
}

OPERATE_RET ravu_ipc_check_in_dls(TIME_T, BOOL_T* pIsDls)
{
    *pIsDls = FALSE;
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_dp_report(const CHAR_T*, BYTE_T dp_id, DP_PROP_TP_E type, VOID_T* pVal, UINT_T)
{
    const std::string text = value_text(type, pVal);
    // Journal line: dp id, numeric type, then the value text.
    note_line("dp_report " + std::to_string(dp_id) + " " + std::to_string(type) + " " + text);
    std::lock_guard<std::mutex> lock(st().m);
    st().reports.push_back({dp_id, type, text});
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_notify_door_bell_press_generic(DOORBELL_TYPE_E doorbell_type, CHAR_T*, UINT_T snap_size,
                                                    NOTIFICATION_CONTENT_TYPE_E type)
{
    note_line("notify_door_bell " + std::to_string(doorbell_type) + " " + std::to_string(snap_size) + " " +
              std::to_string(type));
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_ss_init(const CHAR_T* base_path, const IPC_MEDIA_INFO_S*, UINT_T max_event_per_day,
                             AES_HW_CBC_FUNC* aes)
{
    note_line(std::string("ss_init ") + (base_path != nullptr ? base_path : "") + " " +
              std::to_string(max_event_per_day) + " " + (aes == nullptr ? "no-aes" : "aes"));
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_ss_set_write_mode(STREAM_STORAGE_WRITE_MODE_E mode)
{
    note_line("ss_set_write_mode " + std::to_string(mode));
    return OPRT_OK;
}

// No disk monitor here: the card hooks answer the card's state.
INT_T ravu_ipc_ss_get_sd_status(VOID_T)
{
    return -1;
}

OPERATE_RET ravu_ipc_ss_pb_stop_all(VOID_T)
{
    note_line("ss_pb_stop_all");
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_ss_delete_all_files(VOID_T)
{
    note_line("ss_delete_all_files");
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_upgrade_sdk(const FW_UG_S*, GET_FILE_DATA_CB, UPGRADE_NOTIFY_CB, VOID_T*)
{
    note_line("upgrade_sdk");
    // Always fails after recording, so no upgrade proceeds past this call.
    return OPRT_COM_ERROR;
}

OPERATE_RET ravu_ipc_upgrade_progress_report(UINT_T percent)
{
    note_line("upgrade_progress " + std::to_string(percent));
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_upgrade_offer_stored(const FW_UG_S* fw)
{
    note_line(std::string("upgrade_offer_stored ") + (fw != nullptr ? fw->sw_ver : ""));
    return OPRT_OK;
}

VOID_T ravu_ipc_upgrade_image_dir(const CHAR_T*)
{
    note_line("upgrade_image_dir");
}

OPERATE_RET ravu_ipc_cloud_storage_init(IPC_MEDIA_INFO_S*, AES_HW_CBC_FUNC* aes)
{
    note_line(std::string("cloud_storage_init ") + (aes == nullptr ? "no-aes" : "aes"));
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_video_msg_init(IPC_MEDIA_INFO_S*, MESSAGE_E type, INT_T msg_duration)
{
    note_line("video_msg_init " + std::to_string(type) + " " + std::to_string(msg_duration));
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_ai_detect_storage_init(IPC_MEDIA_INFO_S*)
{
    note_line("ai_detect_storage_init");
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_upload_skills(VOID_T)
{
    note_line("upload_skills");
    return OPRT_OK;
}

// The transfer module stands in here: only its start is recorded, and the
// playback calls stay unwired.
const TRANSFER_LINK_S* TransferLinkOfModules(VOID_T)
{
    // Built once on first call; every member but transfer_init stays zeroed.
    static const TRANSFER_LINK_S link = [] {
        TRANSFER_LINK_S l{};
        l.transfer_init = [](const RAVU_IPC_TRANSFER_VAR_S* var) -> OPERATE_RET {
            // A null var is recorded as 0 clients.
            note_line("tranfser_init " + std::to_string(var != nullptr ? var->max_client_num : 0));
            return OPRT_OK;
        };
        return l;
    }();
    return &link;
}

OPERATE_RET ravu_ipc_tranfser_quit(VOID_T)
{
    note_line("tranfser_quit");
    return OPRT_OK;
}

int ravu_p2p_rtc_deinit()
{
    note_line("rtc_deinit");
    return 0;
}
