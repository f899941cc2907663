// links: rtc device cloud device_core media p2p base platform
// What the speaker owner sends on channel 2, read by the talkback thread in
// pieces the input chooses: heads with any mark, reqId, codes and buf_len.
// Every frame must be read whole or end the talkback (with its one stop
// event), with no read outside the 16384-byte buffer.
#include "rtc/transfer/media/media_seams.h"
#include "rtc/transfer/media/talkback.h"
#include "rtc/transfer/transfer_internal.h"
#include "wifi_hwl_stubs.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

namespace
{

const uint8_t* s_in = nullptr;
size_t s_left = 0;
std::atomic<INT_T> s_stat{0};
int s_stops = 0;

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

int fuzz_check(int, int, uint32_t* send_used, uint32_t* recv_used)
{
    *send_used = 0;
    *recv_used = 0;
    return 0;
}

int fuzz_send(int, int, const void*, int len, int)
{
    return len;
}

// The end of the input ends the talkback (the session is gone), and its stop
// ends the run: the thread never gets to wait for another start.
VOID_T fuzz_sleep(UINT_T) {}

UINT_T fuzz_now()
{
    return 1000;
}

INT_T on_event(TRANSFER_EVENT_E event, VOID_T*)
{
    if (event == TRANS_SPEAKER_STOP) {
        ++s_stops;
        s_stat = 0; // the thread ends after this turn, before it would go idle
    }
    return 0;
}

VOID_T on_audio(TRANSFER_AUDIO_FRAME_S* f, UINT_T)
{
    volatile uint8_t sink = 0;
    for (UINT_T i = 0; i < f->buf_len; ++i) {
        sink = static_cast<uint8_t>(sink ^ f->p_audio_buf[i]);
    }
}

int fuzz_room(int, int, int)
{
    return 1; // the loop's writes: one record at a time
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const TRANSFER_DATA_CALLS_S calls{fuzz_check, fuzz_send, fuzz_recv, fuzz_room};
    transfer_set_data_calls(&calls);
    transfer_set_media_time_hooks(fuzz_sleep, fuzz_now);
    p2p_set_app_callbacks(on_event, on_audio);
    P2P_CTL_S& ctl = p2p_ctl();
    ctl.maxClientCount = 1;
    ctl.sessions = std::make_unique<P2P_SESSION_S[]>(1);
    ctl.sessions[0].session = 5;
    s_in = data;
    s_left = size;
    s_stops = 0;
    // reqId 0x01020304 lets inputs match it or not.
    if (__p2p_session_trans_speaker_start(0, 0x01020304) != 0) {
        __builtin_trap();
    }
    s_stat = 1;
    __p2p_sessions_speaker_task(&s_stat);
    if (s_stops != 1) {
        __builtin_trap(); // every input ends in exactly one stop
    }
    ctl.sessions.reset();
    ctl.maxClientCount = 0;
    p2p_set_app_callbacks(nullptr, nullptr);
    transfer_set_data_calls(nullptr);
    transfer_set_media_time_hooks(nullptr, nullptr);
    return 0;
}
