// The data calls of P2P sessions, on application threads: each holds the
// engine gate and a reference on the session for its whole run.
#include "p2p/p2p_log.h"
#include "rtc/engine/rtc_ctx.h"
#include "rtc/session/rtc_p2p_session.h"

namespace
{

// Which channel a call names: a data channel (its number checked against the
// count, with the call's log line) or the control channel.
struct Target {
    int channel;      // -1: the control channel
    const char* what; // for the log line of a bad number
};

// Runs fn on the channel with the gate and a session reference held; the
// engine's result codes otherwise (-1, -11, -5). A template, so a call of a
// data path wraps nothing on the heap.
template <typename Fn> int with_channel(int handle, Target target, Fn&& fn)
{
    // One reference captured: the session call's std::function keeps it in place.
    struct Call {
        int handle;
        Target target;
        Fn& fn;
    } call{handle, target, fn};
    return rtc_with_session(handle, false, [&call](rtc_p2p_session* p) {
        if (call.target.channel < 0) {
            return call.fn(p->channels.back().get());
        }
        if (static_cast<uint32_t>(call.target.channel) >= p->s->params.channel_count) {
            ravu_p2p_log_error("rtc %d %s: invalid channel number: %d/%u\n", call.handle, call.target.what,
                               call.target.channel, p->s->params.channel_count);
            return -5;
        }
        return call.fn(p->channels[static_cast<size_t>(call.target.channel)].get());
    });
}

} // namespace

int ravu_p2p_rtc_send_data(int handle, int channel, const void* buf, int len, int timeout_ms)
{
    return with_channel(handle, {channel, "send"}, [&](rtc_channel* ch) {
        return rtc_channel_write(ch, handle, static_cast<const uint8_t*>(buf), len, timeout_ms);
    });
}

int ravu_p2p_rtc_send_data_internal(int handle, const void* buf, int len, int timeout_ms)
{
    return with_channel(handle, {-1, ""}, [&](rtc_channel* ch) {
        return rtc_channel_write(ch, handle, static_cast<const uint8_t*>(buf), len, timeout_ms);
    });
}

int ravu_p2p_rtc_recv_data(int handle, int channel, void* buf, int* len, int timeout_ms)
{
    const int capacity = *len;
    *len = 0;
    return with_channel(handle, {channel, "recv"}, [&](rtc_channel* ch) {
        *len = capacity;
        return rtc_channel_read(ch, static_cast<uint8_t*>(buf), len, timeout_ms);
    });
}

int ravu_p2p_rtc_check_buffer(int handle, int channel, uint32_t* send_used, uint32_t* recv_used)
{
    return with_channel(handle, {channel, "check buffer"}, [&](rtc_channel* ch) {
        if (send_used != nullptr) {
            *send_used = static_cast<uint32_t>(ravu_mbuf_queue_get_used_size(ch->sndq));
        }
        if (recv_used != nullptr) {
            *recv_used = static_cast<uint32_t>(ravu_mbuf_queue_get_used_size(ch->rcvq));
        }
        return 0;
    });
}

int ravu_p2p_rtc_send_room(int handle, int channel, int len)
{
    return with_channel(handle, {channel, "send room"},
                        [&](rtc_channel* ch) { return rtc_channel_room(ch, len); });
}

int ravu_p2p_getwaitsnd(int handle, int channel)
{
    return with_channel(handle, {channel, "check buffer"},
                        [](rtc_channel* ch) { return ikcp_waitsnd(ch->kcp); });
}

int rtc_with_session(int handle, bool browser, const std::function<int(rtc_p2p_session*)>& fn)
{
    RtcCall call;
    if (!call) {
        return -1;
    }
    ravu_p2p_rtc_session_t* s = ctx_session_get(call.get(), handle);
    if (s == nullptr) {
        return -11;
    }
    int rc = -11;
    auto* p = static_cast<rtc_p2p_session*>(s->impl);
    if ((s->params.webrtc != 0) == browser && ctx_session_ops() == ravu_p2p_rtc_engine_session_ops() &&
        p != nullptr && (browser ? p->media != nullptr : !p->channels.empty())) {
        rc = fn(p);
    }
    ctx_session_put(s);
    return rc;
}
