// links: rtc
// Talkback and stored media come back through the unpackers: with their
// output capacities, the Annex-B functions and the ADTS reader, no input may
// read or write outside its buffer.
#include "rtc/packers/rtp_packers.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    const int len = static_cast<int>(bytes.size());
    for (int cap : {16, 2048}) {
        std::vector<uint8_t> out(static_cast<size_t>(cap));
        int out_len = 0;
        ravu_ipc_unpack_h264_rtp(bytes.data(), len, out.data(), &out_len, cap);
        ravu_ipc_unpack_h264_rtp(bytes.data(), len, out.data(), &out_len, cap);
        ravu_ipc_unpack_pcm_rtp(bytes.data(), len, out.data(), &out_len, cap);
        ravu_ipc_unpack_aac_rtp(bytes.data(), len, out.data(), &out_len, cap);
    }
    int nal_len = 0;
    const int offset = ravu_ipc_get_nal_offset(bytes.data(), len, &nal_len);
    NALU_T nalu{};
    if (offset >= 0) {
        ravu_ipc_get_annexb_nalu(&nalu, bytes.data() + offset, nal_len);
    }
    ravu_ipc_get_annexb_nalu(&nalu, bytes.data(), len);
    if (bytes.size() >= 7) {
        ADTS_HEADER adts{};
        ravu_ipc_parse_adts_header(bytes.data(), &adts);
    }
    return 0;
}
