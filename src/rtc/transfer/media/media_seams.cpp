/*
 * Keeps what the media paths call outside themselves behind atomic pointers: the engine's data
 * calls (the built-in table or one a test sets), the sleep and the millisecond clock. The setters
 * replace each one or restore its default, and every read goes through the accessors, so a swap
 * takes effect on the next call.
 */
#include "rtc/transfer/media/media_seams.h"

#include "base/sys/sys_calls.h"
#include "platform/mono_clock.h"
#include "rtc/engine/ravu_p2p_rtc.h"

#include <atomic>

namespace
{

UINT_T real_now()
{
    return plat_tick_ms();
}

constexpr TRANSFER_DATA_CALLS_S kEngineCalls = {ravu_p2p_rtc_check_buffer, ravu_p2p_rtc_send_data,
                                                ravu_p2p_rtc_recv_data, ravu_p2p_rtc_send_room};

std::atomic<const TRANSFER_DATA_CALLS_S*> s_calls{&kEngineCalls};
TRANSFER_DATA_CALLS_S s_calls_copy;
std::atomic<TRANSFER_SLEEP_CB> s_sleep{SystemSleep};
std::atomic<TRANSFER_CLOCK_CB> s_now{real_now};

} // namespace

VOID_T transfer_set_data_calls(const TRANSFER_DATA_CALLS_S* calls)
{
    if (calls == nullptr) {
        s_calls = &kEngineCalls;
        return;
    }
    // The caller's table is copied into module storage, so the caller's struct need not outlive
    // this call.
    s_calls_copy = *calls;
    s_calls = &s_calls_copy;
}

const TRANSFER_DATA_CALLS_S* transfer_data_calls(VOID_T)
{
    return s_calls;
}

VOID_T transfer_set_media_time_hooks(TRANSFER_SLEEP_CB sleep_ms, TRANSFER_CLOCK_CB now_ms)
{
    s_sleep = sleep_ms != nullptr ? sleep_ms : SystemSleep;
    s_now = now_ms != nullptr ? now_ms : real_now;
}

VOID_T transfer_media_sleep_ms(UINT_T ms)
{
    s_sleep.load()(ms);
}

UINT_T transfer_media_now_ms(VOID_T)
{
    return s_now.load()();
}
