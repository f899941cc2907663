/*
 * Writes a model as SDP text into a caller's buffer: a session header with a BUNDLE group of every
 * media mid, then one section per media record in list order. For an offer each section lists
 * every codec record of its kind; for an answer it lists only the negotiated codec, plus
 * retransmission when video_mode says so. SdpWriter formats each line in scratch space and appends
 * it only if it fits. A failure anywhere leaves ok false, and ravu_p2p_rtc_sdp_encode then returns
 * -1 rather than a partial text. ItemList builds the payload and mid lists before their lines are
 * written.
 */
#include "base/time/uni_time.h"
#include "rtc/sdp/sdp.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{

// Appends whole lines to the caller's buffer; a line that does not fit fails
// the whole text, and nothing is ever written past size.
class SdpWriter
{
public:
    // A negative size becomes 0, so with no room every non-empty line fails.
    SdpWriter(char* buffer, int size) : buf_(buffer), size_(size > 0 ? static_cast<size_t>(size) : 0) {}

    bool ok() const { return ok_; }
    size_t length() const { return len_; }

    void line(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!ok_) {
            return;
        }
        va_list ap;
        va_start(ap, fmt);
        // One call may hold several CRLF lines. Up to 639 characters fit the scratch space, and
        // longer output fails the text even when the buffer has room.
        const int n = std::vsnprintf(scratch_.data(), scratch_.size(), fmt, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) >= scratch_.size() || static_cast<size_t>(n) > size_ - len_) {
            ok_ = false;
            return;
        }
        std::memcpy(buf_ + len_, scratch_.data(), static_cast<size_t>(n));
        len_ += static_cast<size_t>(n);
    }

    void terminate()
    {
        // The zero is written only when a byte remains after the text; a text of exactly size
        // bytes gets none.
        if (ok_ && len_ < size_) {
            buf_[len_] = '\0';
        }
    }

private:
    char* buf_;
    size_t size_;
    size_t len_ = 0;
    bool ok_ = true;
    std::array<char, 640> scratch_{};
};

// A fixed-size list of " %d" / " %s" items; false once it would overflow.
template <size_t N> class ItemList
{
public:
    // vsnprintf writes at most into the remaining space. On overflow the partial item is cut off
    // by restoring the zero at the old length, so c_str holds only the items added so far, and ok
    // stays false for later calls.
    bool add(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(text_.data() + len_, N - len_, fmt, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) >= N - len_) {
            text_[len_] = '\0';
            ok_ = false;
            return false;
        }
        len_ += static_cast<size_t>(n);
        return true;
    }
    bool ok() const { return ok_; }
    const char* c_str() const { return text_.data(); }

private:
    std::array<char, N> text_{};
    size_t len_ = 0;
    bool ok_ = true;
};

using Bundle = ItemList<64>;
using Payloads = ItemList<128>;

// Roles other than active and passive, including an unset one, are written as actpass.
const char* setup_word(uint32_t role)
{
    switch (role) {
    case RAVU_P2P_RTC_SDP_SETUP_ACTIVE:
        return "active";
    case RAVU_P2P_RTC_SDP_SETUP_PASSIVE:
        return "passive";
    default:
        return "actpass";
    }
}

// The word is picked by the direction's numeric value, so the table order must match the
// constants; values above sendrecv give an empty word.
const char* direction_word(uint32_t direction)
{
    static constexpr const char* kWords[] = {"inactive", "sendonly", "recvonly", "sendrecv"};
    return direction <= RAVU_P2P_RTC_SDP_DIR_SENDRECV ? kWords[direction] : "";
}

bool is_rtx(const ravu_p2p_rtc_sdp_video_codec* c)
{
    return std::strcmp(c->name, "rtx") == 0;
}

void write_transport(SdpWriter& w, const ravu_p2p_rtc_sdp* sdp)
{
    w.line("c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:%s\r\na=ice-pwd:%s\r\n"
           "a=ice-options:trickle\r\n",
           sdp->ice_ufrag, sdp->ice_pwd);
}

void write_rtp_head(SdpWriter& w, const ravu_p2p_rtc_sdp* sdp, const ravu_p2p_rtc_sdp_media* m,
                    const Payloads& payloads, uint32_t direction, const char* track_id)
{
    // Example: payloads " 96 97" give "m=video 9 UDP/TLS/RTP/SAVPF 96 97". Each item carries its
    // own leading space, and the decoder looks for "SAVPF " to find them.
    w.line("m=%s 9 %s%s\r\n", m->type, "UDP/TLS/RTP/SAVPF", payloads.c_str());
    write_transport(w, sdp);
    w.line("a=fingerprint:%s\r\na=setup:%s\r\n", sdp->fingerprint, setup_word(sdp->setup_role));
    w.line("a=mid:%s\r\n", m->mid);
    w.line("a=%s\r\n", direction_word(direction));
    w.line("a=msid:%s %s\r\n", sdp->stream_id, track_id);
    w.line("a=rtcp-mux\r\n");
}

// Returns false only when the payload list overflows 128 bytes; a line that does not fit shows up
// in w.ok(), which the caller checks.
bool write_audio(SdpWriter& w, const ravu_p2p_rtc_sdp* sdp, const ravu_p2p_rtc_sdp_media* m, bool offer)
{
    Payloads payloads;
    LIST_HEAD* pos = nullptr;
    auto* codecs = const_cast<LIST_HEAD*>(&sdp->audio_codecs);
    if (offer) {
        ravu_list_for_each(pos, codecs)
        {
            payloads.add(" %d", sdp_entry<ravu_p2p_rtc_sdp_audio_codec>(pos)->pt);
        }
    } else {
        payloads.add(" %d", sdp->audio_codec.pt);
    }
    if (!payloads.ok()) {
        return false;
    }
    write_rtp_head(w, sdp, m, payloads, sdp->audio_direction, sdp->audio_track_id);
    auto rtpmap = [&w](const ravu_p2p_rtc_sdp_audio_codec* c) {
        w.line("a=rtpmap:%d %s/%u\r\n", c->pt, c->name, c->clock);
    };
    if (offer) {
        ravu_list_for_each(pos, codecs)
        {
            rtpmap(sdp_entry<ravu_p2p_rtc_sdp_audio_codec>(pos));
        }
    } else {
        rtpmap(&sdp->audio_codec);
    }
    // Offers and answers both take the SSRC from audio_codec, not from the listed records.
    w.line("a=ssrc:%u cname:%s\r\n", sdp->audio_codec.ssrc, sdp->cname);
    return true;
}

// Writes packetization-mode=1 and level-asymmetry-allowed=1 for every H.264 entry, whatever the
// record's own packetization_mode; only pt, name, clock and profile_level_id come from the record.
void write_h264(SdpWriter& w, const ravu_p2p_rtc_sdp_video_codec* c)
{
    w.line("a=rtpmap:%d %s/%u\r\n", c->pt, c->name, c->clock);
    w.line("a=rtcp-fb:%d ccm fir\r\n", c->pt);
    w.line("a=rtcp-fb:%d nack\r\n", c->pt);
    w.line("a=rtcp-fb:%d nack pli\r\n", c->pt);
    w.line("a=fmtp:%d level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=%s\r\n", c->pt,
           c->profile_level_id);
}

void write_rtx(SdpWriter& w, const ravu_p2p_rtc_sdp_video_codec* c)
{
    w.line("a=rtpmap:%d rtx/%u\r\na=fmtp:%d apt=%d\r\n", c->pt, c->clock, c->pt, c->apt);
}

// In an offer, non-rtx entries come first and rtx entries after, each group in list order. In an
// answer the payload list adds rtx_codec.pt when it is not -1, while the rtx rtpmap and FID group
// depend on video_mode; negotiate sets both when the peer offered rtx for the chosen codec.
bool write_video(SdpWriter& w, const ravu_p2p_rtc_sdp* sdp, const ravu_p2p_rtc_sdp_media* m, bool offer)
{
    Payloads payloads;
    LIST_HEAD* pos = nullptr;
    auto* codecs = const_cast<LIST_HEAD*>(&sdp->video_codecs);
    if (offer) {
        ravu_list_for_each(pos, codecs)
        {
            payloads.add(" %d", sdp_entry<ravu_p2p_rtc_sdp_video_codec>(pos)->pt);
        }
    } else {
        payloads.add(" %d", sdp->video_codec.pt);
        if (sdp->rtx_codec.pt != -1) {
            payloads.add(" %d", sdp->rtx_codec.pt);
        }
    }
    if (!payloads.ok()) {
        return false;
    }
    write_rtp_head(w, sdp, m, payloads, sdp->video_direction, sdp->video_track_id);
    if (offer) {
        ravu_list_for_each(pos, codecs)
        {
            const auto* c = sdp_entry<ravu_p2p_rtc_sdp_video_codec>(pos);
            if (!is_rtx(c)) {
                write_h264(w, c);
            }
        }
        ravu_list_for_each(pos, codecs)
        {
            const auto* c = sdp_entry<ravu_p2p_rtc_sdp_video_codec>(pos);
            if (is_rtx(c)) {
                write_rtx(w, c);
            }
        }
    } else {
        write_h264(w, &sdp->video_codec);
        if (sdp->video_mode == RAVU_P2P_RTC_SDP_VIDEO_RTX) {
            write_rtx(w, &sdp->rtx_codec);
        }
    }
    // Example in RTX mode with SSRCs 111 and 222: "a=ssrc-group:FID 111 222", then an a=ssrc cname
    // line for each, the form ssrc_group_line reads back.
    if (sdp->video_mode == RAVU_P2P_RTC_SDP_VIDEO_RTX) {
        w.line("a=ssrc-group:FID %u %u\r\na=ssrc:%u cname:%s\r\na=ssrc:%u cname:%s\r\n",
               sdp->video_codec.ssrc, sdp->rtx_codec.ssrc, sdp->video_codec.ssrc, sdp->cname,
               sdp->rtx_codec.ssrc, sdp->cname);
    } else {
        w.line("a=ssrc:%u cname:%s\r\n", sdp->video_codec.ssrc, sdp->cname);
    }
    return true;
}

bool write_ravu(SdpWriter& w, const ravu_p2p_rtc_sdp* sdp, const ravu_p2p_rtc_sdp_media* m, bool offer)
{
    Payloads payloads;
    LIST_HEAD* pos = nullptr;
    auto* codecs = const_cast<LIST_HEAD*>(&sdp->ravu_codecs);
    if (offer) {
        ravu_list_for_each(pos, codecs)
        {
            payloads.add(" %d", sdp_entry<ravu_p2p_rtc_sdp_ravu_codec>(pos)->pt);
        }
    } else {
        payloads.add(" %d", sdp->ravu_codec.pt);
    }
    if (!payloads.ok()) {
        return false;
    }
    // Application sections use the "ravu" protocol word the decoder looks for, carry the key in
    // a=aes-key, and have no fingerprint, setup, direction or msid lines.
    w.line("m=%s 9 %s%s\r\n", "application", "ravu", payloads.c_str());
    write_transport(w, sdp);
    w.line("a=aes-key:%s\r\n", sdp->aes_key);
    w.line("a=mid:%s\r\n", m->mid);
    auto rtpmap = [&w](const ravu_p2p_rtc_sdp_ravu_codec* c) {
        // Example: "a=rtpmap:6001 AES/KCP 3", with a space where RTP rtpmaps have a slash.
        w.line("a=rtpmap:%d %s %d\r\n", c->pt, c->name, c->value);
    };
    if (offer) {
        ravu_list_for_each(pos, codecs)
        {
            rtpmap(sdp_entry<ravu_p2p_rtc_sdp_ravu_codec>(pos));
        }
    } else {
        rtpmap(&sdp->ravu_codec);
    }
    // The SSRC line reuses the video SSRC.
    w.line("a=ssrc:%u cname:%s\r\n", sdp->video_codec.ssrc, sdp->cname);
    return true;
}

} // namespace

// Returns the text length without the zero. Returns -1 for a null sdp or type, a null buffer with
// a positive size, an overflowing mid or payload list, or any line that does not fit. Any type
// other than "offer" writes an answer. Media types other than audio, video and ravu write no
// section but still appear in the BUNDLE group.
int ravu_p2p_rtc_sdp_encode(const ravu_p2p_rtc_sdp* sdp, const char* type, char* buffer, int size)
{
    if (sdp == nullptr || type == nullptr || (buffer == nullptr && size > 0)) {
        return -1;
    }
    const bool offer = std::strcmp(type, "offer") == 0;
    auto* media = const_cast<LIST_HEAD*>(&sdp->media);
    LIST_HEAD* pos = nullptr;
    Bundle bundle;
    ravu_list_for_each(pos, media)
    {
        bundle.add(" %s", sdp_entry<ravu_p2p_rtc_sdp_media>(pos)->mid);
    }
    if (!bundle.ok()) {
        return -1;
    }
    SdpWriter w(buffer, size);
    w.line("v=0\r\no=- %lu 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE%s\r\na=msid-semantic: WMS "
           "%s\r\n",
           static_cast<unsigned long>(uni_time_get_posix()), bundle.c_str(), sdp->stream_id);
    ravu_list_for_each(pos, media)
    {
        const auto* m = sdp_entry<ravu_p2p_rtc_sdp_media>(pos);
        bool fits = true;
        if (std::strcmp(m->type, "audio") == 0) {
            fits = write_audio(w, sdp, m, offer);
        } else if (std::strcmp(m->type, "video") == 0) {
            fits = write_video(w, sdp, m, offer);
        } else if (std::strcmp(m->type, "ravu") == 0) {
            fits = write_ravu(w, sdp, m, offer);
        }
        if (!fits || !w.ok()) {
            return -1;
        }
    }
    // Catches a header line that failed when the media list is empty.
    if (!w.ok()) {
        return -1;
    }
    w.terminate();
    return static_cast<int>(w.length());
}
