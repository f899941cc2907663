// links: rtc
// Datagrams from a browser peer: the first byte picks the path. Each input
// goes in raw, and once more protected with the peer's key (as RTP or RTCP
// by the input's first byte), so the readers behind SRTP are reached too.
#include "rtc/rtp/rtcp.h"
#include "rtc/session/rtc_srtp_recv.h"

#include <srtp2/srtp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

// Two SRTP sessions from one key, built once and shared by every input: `in` accepts any inbound
// SSRC and stands for our side, while `peer` protects outbound packets so that `in` can unprotect
// them.
struct Keyed {
    srtp_t in = nullptr;
    srtp_t peer = nullptr;
    ravu_p2p_rtc_audio_frame_list* audio = nullptr;
    Keyed()
    {
        srtp_init();
        // 30 key bytes (1 to 30) are the 16-byte master key and 14-byte salt that the default
        // libsrtp policy expects.
        std::array<uint8_t, 30> key{};
        for (size_t i = 0; i < key.size(); ++i) {
            key[i] = static_cast<uint8_t>(i + 1);
        }
        srtp_policy_t p{};
        srtp_crypto_policy_set_rtp_default(&p.rtp);
        srtp_crypto_policy_set_rtcp_default(&p.rtcp);
        p.key = key.data();
        p.window_size = 128;
        // Lets `peer` protect the same sequence number again, as inputs may repeat it.
        p.allow_repeat_tx = 1;
        p.ssrc.type = ssrc_any_inbound;
        srtp_create(&in, &p);
        p.ssrc.type = ssrc_any_outbound;
        srtp_create(&peer, &p);
        audio = ravu_p2p_rtc_audio_frame_list_create(100, 320);
    }
};

// Frees every frame the receiver queued, so the shared list starts empty for the next input.
void drain(ravu_p2p_rtc_audio_frame_list* list)
{
    ravu_p2p_rtc_audio_frame* f = nullptr;
    while (ravu_p2p_rtc_audio_frame_list_get_count(list) > 0 &&
           ravu_p2p_rtc_audio_frame_list_pop_front(list, &f) == 0) {
        ravu_p2p_rtc_audio_frame_list_free_frame(f);
    }
}

// Packets classified as neither RTP nor RTCP are dropped.
void deliver(ravu_rtc_receiver_t* rx, std::vector<uint8_t>& pkt, int len)
{
    const int kind = ravu_rtc_rx_kind(pkt.data(), static_cast<size_t>(len));
    if (kind == RAVU_RTC_RX_RTP) {
        ravu_rtc_recv_rtp(rx, pkt.data(), len, 1);
    } else if (kind == RAVU_RTC_RX_RTCP) {
        ravu_rtc_recv_rtcp(rx, pkt.data(), len);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Keyed keyed;
    if (size > 2048) {
        return 0;
    }
    ravu_rtc_receiver_t rx{};
    rx.in = keyed.in;
    rx.audio = keyed.audio;
    // Bytes 8 to 11 are the RTP SSRC field read big-endian (00 00 01 02 gives 258), so the input's
    // own packets match the expected audio source.
    rx.remote_audio_ssrc =
        size >= 12 ? (static_cast<uint32_t>(data[8]) << 24 | data[9] << 16 | data[10] << 8 | data[11]) : 0;
    rx.on_nack = [](void*, uint32_t, const uint16_t* lost, int n) {
        // Reading every reported entry exposes a count that runs past the lost array.
        volatile uint32_t sum = 0;
        for (int i = 0; i < n; ++i) {
            sum = sum + lost[i];
        }
    };
    std::vector<uint8_t> raw(data, data + size);
    // The spare room fits the SRTP trailer that protection appends.
    raw.resize(size + SRTP_MAX_TRAILER_LEN + 4);
    deliver(&rx, raw, static_cast<int>(size));

    // 12 bytes is the fixed RTP header size.
    if (size >= 12) {
        std::vector<uint8_t> prot(data, data + size);
        prot.resize(size + SRTP_MAX_TRAILER_LEN + 4);
        int len = static_cast<int>(size);
        const bool rtcp = ravu_p2p_rtcp_is_rtcp_msg(data, size) != 0;
        const srtp_err_status_t st = rtcp ? srtp_protect_rtcp(keyed.peer, prot.data(), &len)
                                          : srtp_protect(keyed.peer, prot.data(), &len);
        // A packet that fails protection is not delivered.
        if (st == srtp_err_status_ok) {
            deliver(&rx, prot, len);
        }
    }
    drain(keyed.audio);
    return 0;
}
