// The frame calls of browser sessions, on application threads: each holds
// the engine gate and a reference on the session for its whole run.
#include "rtc/session/rtc_browser_media.h"
#include "rtc/session/rtc_p2p_session.h"

int ravu_p2p_rtc_send_frame(int handle, ravu_p2p_rtc_frame_t* frame)
{
    if (frame == nullptr || (frame->buf == nullptr && frame->len > 0)) {
        return -1;
    }
    return rtc_with_session(handle, true,
                            [&](rtc_p2p_session* p) { return rtc_browser_write(p->media, handle, frame); });
}

int ravu_p2p_rtc_recv_frame(int handle, ravu_p2p_rtc_frame_t* frame)
{
    if (frame == nullptr) {
        return -1;
    }
    return rtc_with_session(handle, true,
                            [&](rtc_p2p_session* p) { return rtc_browser_read(p->media, frame); });
}
