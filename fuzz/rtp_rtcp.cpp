// links: rtc
// Every datagram of a browser session is either RTP or RTCP from the peer:
// the RTP decoder, the compound walk and the NACK parser on every walked
// packet must refuse or read within the bytes given.
#include "p2p/p2p_log.h"
#include "rtc/rtp/rtcp.h"
#include "rtc/rtp/rtp.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int quiet = ravu_p2p_log_set_quiet(1);
    (void)quiet;
    // An exact-size copy, so reading one byte past the packet is caught.
    const std::vector<uint8_t> bytes(data, data + size);
    ravu_p2p_rtp_session ses{};
    ravu_p2p_rtp_session_init(&ses, 96, 1);
    const ravu_p2p_rtp_hdr* hdr = nullptr;
    ravu_p2p_rtp_dec_hdr ext{};
    const void* payload = nullptr;
    unsigned len = 0;
    if (ravu_p2p_rtp_decode_rtp2(&ses, bytes.data(), static_cast<int>(bytes.size()), &hdr, &ext, &payload,
                                 &len) == 0) {
        ravu_p2p_rtp_status st{};
        ravu_p2p_rtp_session_update(&ses, hdr, &st);
        ravu_p2p_rtp_dump_rtp_hdr(hdr);
    }
    ravu_p2p_rtcp_is_rtcp_msg(bytes.data(), bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        rtcp_header h{};
        rtcp_payload p{};
        uint8_t pad = 0;
        const int n = rtcp_packet_parse(bytes.data() + pos, bytes.size() - pos, &h, &p, &pad);
        if (n <= 0) {
            break;
        }
        uint32_t ssrc[2] = {};
        uint16_t* lost = nullptr;
        rtcp_parse_nack(p.data, p.len, ssrc, &lost);
        std::free(lost);
        pos += static_cast<size_t>(n);
    }
    return 0;
}
