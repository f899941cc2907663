// The data calls of P2P sessions, on application threads: each holds a
// reference on the session for its whole run.
#include "p2p/p2p_log.h"
#include "rtc/engine/rtc_ctx.h"
#include "rtc/session/rtc_p2p_session.h"

namespace
{

// A P2P session of the engine's state machine, referenced while held.
class Held
{
public:
    Held(ravu_p2p_rtc_ctx_t* ctx, int handle) : s_(ctx_session_get(ctx, handle)) {}
    ~Held()
    {
        if (s_ != nullptr) {
            ctx_session_put(s_);
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    rtc_p2p_session* p2p() const
    {
        if (s_ == nullptr || s_->params.webrtc != 0 ||
            ctx_session_ops() != ravu_p2p_rtc_engine_session_ops() || s_->impl == nullptr) {
            return nullptr;
        }
        return static_cast<rtc_p2p_session*>(s_->impl);
    }

private:
    ravu_p2p_rtc_session_t* s_;
};

bool valid_channel(const rtc_p2p_session* p, int channel)
{
    return channel >= 0 && static_cast<uint32_t>(channel) < p->s->params.channel_count;
}

} // namespace

int ravu_p2p_rtc_send_data(int handle, int channel, const void* buf, int len, int timeout_ms)
{
    RtcCall call;
    if (!call) {
        return -1;
    }
    Held held(call.get(), handle);
    rtc_p2p_session* p = held.p2p();
    if (p == nullptr) {
        return -11;
    }
    if (!valid_channel(p, channel)) {
        ravu_p2p_log_error("rtc %d send: invalid channel number: %d/%u\n", handle, channel,
                           p->s->params.channel_count);
        return -5;
    }
    return rtc_channel_write(p->channels[static_cast<size_t>(channel)].get(), handle,
                             static_cast<const uint8_t*>(buf), len, timeout_ms);
}

int ravu_p2p_rtc_send_data_internal(int handle, const void* buf, int len, int timeout_ms)
{
    RtcCall call;
    if (!call) {
        return -1;
    }
    Held held(call.get(), handle);
    rtc_p2p_session* p = held.p2p();
    if (p == nullptr) {
        return -11;
    }
    return rtc_channel_write(p->channels.back().get(), handle, static_cast<const uint8_t*>(buf), len,
                             timeout_ms);
}

int ravu_p2p_rtc_recv_data(int handle, int channel, void* buf, int* len, int timeout_ms)
{
    RtcCall call;
    if (!call) {
        *len = 0;
        return -1;
    }
    Held held(call.get(), handle);
    rtc_p2p_session* p = held.p2p();
    if (p == nullptr) {
        *len = 0;
        return -11;
    }
    if (!valid_channel(p, channel)) {
        ravu_p2p_log_error("recv: invalid channel number: %d/%u\n", channel, p->s->params.channel_count);
        *len = 0;
        return -5;
    }
    return rtc_channel_read(p->channels[static_cast<size_t>(channel)].get(), static_cast<uint8_t*>(buf), len,
                            timeout_ms);
}

int ravu_p2p_rtc_recv_data_internal(int handle, void* buf, int* len, int timeout_ms)
{
    RtcCall call;
    if (!call) {
        *len = 0;
        return -1;
    }
    Held held(call.get(), handle);
    rtc_p2p_session* p = held.p2p();
    if (p == nullptr) {
        *len = 0;
        return -11;
    }
    return rtc_channel_read(p->channels.back().get(), static_cast<uint8_t*>(buf), len, timeout_ms);
}

int ravu_p2p_rtc_check_buffer(int handle, int channel, uint32_t* send_used, uint32_t* recv_used)
{
    RtcCall call;
    if (!call) {
        return -1;
    }
    Held held(call.get(), handle);
    rtc_p2p_session* p = held.p2p();
    if (p == nullptr) {
        return -11;
    }
    if (!valid_channel(p, channel)) {
        ravu_p2p_log_error("check buffer: invalid channel number: %d/%u\n", channel,
                           p->s->params.channel_count);
        return -5;
    }
    rtc_channel* ch = p->channels[static_cast<size_t>(channel)].get();
    if (send_used != nullptr) {
        *send_used = static_cast<uint32_t>(ravu_mbuf_queue_get_used_size(ch->sndq));
    }
    if (recv_used != nullptr) {
        *recv_used = static_cast<uint32_t>(ravu_mbuf_queue_get_used_size(ch->rcvq));
    }
    return 0;
}

int ravu_p2p_getwaitsnd(int handle, int channel)
{
    RtcCall call;
    if (!call) {
        return -1;
    }
    Held held(call.get(), handle);
    rtc_p2p_session* p = held.p2p();
    if (p == nullptr) {
        return -11;
    }
    if (!valid_channel(p, channel)) {
        ravu_p2p_log_error("check buffer: invalid channel number: %d/%u\n", channel,
                           p->s->params.channel_count);
        return -5;
    }
    return ikcp_waitsnd(p->channels[static_cast<size_t>(channel)].get()->kcp);
}
