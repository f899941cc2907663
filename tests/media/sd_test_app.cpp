#include "sd_test_app.h"

#include "media/media_sd_hooks.h"

namespace sdtest
{

FakeCard& card()
{
    static FakeCard c;
    return c;
}

SessionSpy& session()
{
    static SessionSpy s;
    return s;
}

DpReports& dp()
{
    static DpReports d;
    return d;
}

OPERATE_RET record_dp(UINT_T dpid, INT_T value)
{
    std::lock_guard<std::mutex> g(dp().lock);
    dp().reports.emplace_back(dpid, value);
    return 0;
}

} // namespace sdtest

using sdtest::card;
using sdtest::session;

INT_T ravu_ipc_sd_get_status(VOID_T)
{
    std::lock_guard<std::mutex> g(card().lock);
    if (!card().statuses.empty()) {
        card().status = card().statuses.front();
        card().statuses.pop_front();
    }
    return card().status;
}

INT_T ravu_ipc_sd_get_mode_config(VOID_T)
{
    std::lock_guard<std::mutex> g(card().lock);
    return card().mode;
}

VOID_T ravu_ipc_sd_remount(VOID_T)
{
    ++card().remounts;
}

VOID_T ravu_ipc_sd_get_capacity(UINT_T* total, UINT_T* used, UINT_T* free_kb)
{
    std::lock_guard<std::mutex> g(card().lock);
    ++card().capacity_calls;
    if (!card().frees.empty()) {
        card().free_kb = card().frees.front();
        card().frees.pop_front();
    }
    *total = 1u << 23;
    *free_kb = card().free_kb;
    *used = *total - *free_kb;
}

INT_T ravu_ipc_playback_send_fragment_end(UINT_T client, PLAYBACK_TIME_S* fgmt)
{
    if (fgmt == nullptr) {
        return -2;
    }
    std::lock_guard<std::mutex> g(session().lock);
    session().fragment_ends.push_back(*fgmt);
    (void)client;
    return 0;
}

INT_T ravu_ipc_4_app_download_data(UINT_T client, STORAGE_FRAME_HEAD_S* head, BYTE_T* data)
{
    if (head == nullptr || data == nullptr) {
        return -2;
    }
    std::lock_guard<std::mutex> g(session().lock);
    auto& s = session();
    if (s.download_result != 0 &&
        (s.fail_after < 0 || static_cast<int>(s.downloads.size()) >= s.fail_after)) {
        return s.download_result;
    }
    s.downloads.push_back(
        {client, *head, std::vector<uint8_t>(data, data + head->size), std::this_thread::get_id()});
    return 0;
}

INT_T ravu_ipc_4_app_download_status(UINT_T client, UINT_T percent)
{
    std::lock_guard<std::mutex> g(session().lock);
    session().statuses.emplace_back(client, percent);
    return 0;
}
