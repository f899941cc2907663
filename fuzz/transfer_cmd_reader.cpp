// links: rtc device cloud device_core media p2p base platform
// What a logged-in phone sends on channel 0, fed to the transfer module's
// command thread through a fake channel in pieces the input chooses: heads
// with any length, bodies cut anywhere, any group and operation. Every
// command must be read whole (or dropped past the buffer) and answered
// without a read outside a buffer; the end of input ends the session.
#include "media/ring/ring_buffer.h"
#include "rtc/transfer/transfer_internal.h"
#include "wifi_hwl_stubs.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

const uint8_t* s_in = nullptr;
size_t s_left = 0;

int fuzz_recv(int, int, void* buf, int* len, int)
{
    if (s_left == 0) {
        *len = 0;
        return -13;
    }
    // The first byte of each piece picks its size (1..64 bytes, never more than asked).
    size_t n = 1 + (s_in[0] % 64);
    ++s_in;
    --s_left;
    n = std::min({n, s_left, static_cast<size_t>(*len)});
    std::memcpy(buf, s_in, n);
    s_in += n;
    s_left -= n;
    *len = static_cast<int>(n);
    return 0;
}

int fuzz_send(int, int, const void*, int len, int)
{
    return len;
}

int fuzz_close(int, int)
{
    return 0;
}

int fuzz_listen()
{
    return -16;
}

int fuzz_zero()
{
    return 0;
}

int fuzz_init(const ravu_p2p_rtc_options_t*)
{
    return 0;
}

int fuzz_info(int, ravu_p2p_rtc_session_info_t*)
{
    return 0;
}

INT_T on_event(TRANSFER_EVENT_E event, VOID_T* args)
{
    if (event == TRANS_PLAYBACK_QUERY_DAY_TS) {
        auto* q = static_cast<C2C_TRANS_QUERY_PB_DAY_RESP*>(args);
        const UINT_T n = q->day % 8;
        auto* arr = static_cast<PLAY_BACK_ALARM_INFO_ARR*>(std::calloc(1, 4 + 12 * n));
        if (arr != nullptr) {
            arr->file_count = n;
        }
        q->alarm_arr = arr;
    }
    return 0;
}

VOID_T on_audio(TRANSFER_AUDIO_FRAME_S*, UINT_T) {}

VOID_T no_sleep(UINT_T) {}

void no_wake() {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        const TRANSFER_ENGINE_OPS_S ops = {fuzz_init, fuzz_listen, fuzz_zero,  fuzz_info,
                                           fuzz_recv, fuzz_send,   fuzz_close, no_wake};
        transfer_set_engine_ops(&ops);
        // No input waits out the pause between the idle checks of a video
        // start, nor the ring's pause for a channel never set up.
        transfer_set_idle_check_ms(0);
        ravu_ipc_ring_buffer_set_time_hooks(no_sleep, nullptr);
        p2p_set_app_callbacks(on_event, on_audio);
        P2P_CTL_S& ctl = p2p_ctl();
        ctl.maxClientCount = 1;
        ctl.sessions = std::make_unique<P2P_SESSION_S[]>(1);
        return true;
    }();
    (void)ready;
    s_in = data;
    s_left = size;
    P2P_CTL_S& ctl = p2p_ctl();
    ctl.client_num = 1;
    P2P_SESSION_S& s = ctl.sessions[0];
    s.session = 1;
    s.status = P2P_SESSION_LOGGED_IN;
    s.dev_session_stat = 1;
    p2p_sessions_proc(0); // returns when the input is used up
    return 0;
}
