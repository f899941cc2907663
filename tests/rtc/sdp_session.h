// The device's side of an SDP exchange as the engine runs it: the remote offer
// decoded, the local model set up taking its media from the peer, negotiated,
// and the answer written.
#pragma once

#include "rtc/sdp/sdp.h"

#include <string>

namespace rtctest
{

struct SdpPair {
    ravu_p2p_rtc_sdp local{};
    ravu_p2p_rtc_sdp remote{};
    SdpPair() = default;
    SdpPair(const SdpPair&) = delete;
    SdpPair& operator=(const SdpPair&) = delete;
    ~SdpPair()
    {
        ravu_p2p_rtc_sdp_deinit(&local);
        ravu_p2p_rtc_sdp_deinit(&remote);
    }
};

constexpr const char* kTestFingerprint =
    "sha-256 3B:8E:02:6C:1A:55:90:F1:7E:22:0D:4C:9A:B3:61:E8:57:10:C4:2F:99:6D:A8:03:BE:41:7C:25:E9:D0:16:8A";

// Decodes offer, sets the local model up and negotiates; the answer text, or
// "" when encoding failed.
inline std::string answer_offer(SdpPair& p, const std::string& offer,
                                const char* fingerprint = kTestFingerprint,
                                uint32_t setup_role = RAVU_P2P_RTC_SDP_SETUP_ACTIVE)
{
    ravu_p2p_rtc_sdp_decode(&p.remote, offer.c_str());
    ravu_p2p_rtc_sdp_init(&p.local, "ravustream", "ravucname", fingerprint, "Ufr4",
                          "pwd0123456789abcdefghijk", setup_role);
    ravu_p2p_rtc_sdp_set_local_media(&p.local, 1, nullptr, 0);
    ravu_p2p_rtc_sdp_negotiate(&p.local, &p.remote, "offer");
    std::string answer(8192, '\0');
    const int n = ravu_p2p_rtc_sdp_encode(&p.local, "answer", answer.data(), static_cast<int>(answer.size()));
    answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return answer;
}

} // namespace rtctest
