/*
 * Packs the media head into out: the 24 fixed bytes, the optional 8-byte extension, then a 4-byte
 * RTP length that p2p_media_head_set_rtp_len fills once the packet's size is known.
 */
#include "rtc/transfer/media/media_head.h"

#include <cstring>

UINT_T p2p_media_head_pack(INT_T request_id, UINT64_T time_ms, const USHORT_T* ext, BYTE_T* out)
{
    C2C_AV_TRANS_FIXED_HEADER fixed{};
    fixed.request_id = static_cast<UINT_T>(request_id);
    fixed.time_ms = time_ms;
    fixed.extension_length = ext != nullptr ? UINT_T{P2P_MEDIA_EXT_LEN} : 0U;
    std::memcpy(out, &fixed, sizeof fixed);
    UINT_T len = P2P_MEDIA_HEAD_FIXED;
    if (ext != nullptr) {
        std::memcpy(out + len, ext, P2P_MEDIA_EXT_LEN);
        len += P2P_MEDIA_EXT_LEN;
    }
    // The RTP length starts at 0, which makes 24+8+4 = 36 bytes with an extension and 24+4 = 28
    // without.
    std::memset(out + len, 0, 4);
    return len + 4;
}

VOID_T p2p_media_head_set_rtp_len(BYTE_T* head, UINT_T head_len, UINT_T rtp_len)
{
    std::memcpy(head + head_len - 4, &rtp_len, 4);
}
