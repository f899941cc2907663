// links: rtc
// A remote SDP comes from the signalling peer: whatever the text, decoding,
// negotiating against the engine's local model and writing the answer into a
// small and a large buffer must stay inside every field and buffer.
#include "p2p/p2p_log.h"
#include "rtc/sdp/sdp.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int quiet = ravu_p2p_log_set_quiet(1);
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    ravu_p2p_rtc_sdp remote{};
    ravu_p2p_rtc_sdp local{};
    ravu_p2p_rtc_sdp_decode(&remote, text.c_str());
    ravu_p2p_rtc_sdp_init(&local, "stream", "cname", "sha-256 00:11", "ufrag", "password0123456789abcd", 2);
    ravu_p2p_rtc_sdp_set_local_media(&local, 1, nullptr, 0);
    ravu_p2p_rtc_sdp_negotiate(&local, &remote, "offer");
    for (size_t cap : {size_t{64}, size_t{16384}}) {
        std::vector<char> out(cap);
        ravu_p2p_rtc_sdp_encode(&local, "answer", out.data(), static_cast<int>(out.size()));
        ravu_p2p_rtc_sdp_encode(&remote, "offer", out.data(), static_cast<int>(out.size()));
    }
    uint8_t key[23];
    ravu_p2p_rtc_sdp_get_aes_key(&local, key, sizeof(key));
    ravu_p2p_rtc_sdp_deinit(&local);
    ravu_p2p_rtc_sdp_deinit(&remote);
    return 0;
}
