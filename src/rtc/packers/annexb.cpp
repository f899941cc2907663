/*
 * Locates Annex-B start codes in a frame and describes the NAL units found there without copying
 * them. ravu_ipc_get_nal_offset gives the first unit's offset and length. ravu_ipc_get_annexb_nalu
 * fills an NALU_T whose buf points into the caller's buffer. Both reject inputs shorter than four
 * bytes.
 */
#include "base/log/log.h"
#include "base/util/annexb_scan.h"
#include "media/ring/ring_buffer.h"
#include "rtc/packers/rtp_packers.h"

#include <cstdlib>

namespace
{

// Length of the start code at p (4 or 3), or 0; at least 4 bytes are readable.
int start_code_at(const uint8_t* p)
{
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) {
        return 4;
    }
    if (p[0] == 0 && p[1] == 0 && p[2] == 1) {
        return 3;
    }
    return 0;
}

// Where the first start code (three or four bytes) at or after `from` begins, or -1.
int start_code_from(const uint8_t* data, int len, int from)
{
    const uint8_t* q = ravu_find_start_code(data + from, data + len);
    if (q == nullptr) {
        return -1;
    }
    const auto at = static_cast<int>(q - data);
    // The search reports the 00 00 01 part. A zero just before it, if still at or after from,
    // makes the code four bytes long.
    return (at > from && data[at - 1] == 0) ? at - 1 : at;
}

unsigned max_frame_size()
{
    const int size = ravu_ipc_ring_buffer_get_max_frame_size();
    // A non-positive ring-buffer limit falls back to the default of 307200 bytes.
    return size > 0 ? static_cast<unsigned>(size) : static_cast<unsigned>(RAVU_PACK_DEFAULT_MAX_FRAME);
}

} // namespace

int ravu_ipc_get_nal_offset(const uint8_t* data, int len, int* nal_len)
{
    if (data == nullptr || nal_len == nullptr || len < 4) {
        PR_ERR("input param error [%p] [%p] [%d]", static_cast<const void*>(data),
               static_cast<void*>(nal_len), len);
        return -1;
    }
    const int first = start_code_from(data, len, 0);
    if (first < 0 || first >= len - 4) {
        return -1;
    }
    const int code = start_code_at(data + first);
    const int next = start_code_from(data, len, first + code);
    *nal_len = (next >= 0 && next <= len - 5) ? next - first : len - first;
    return first;
}

int ravu_ipc_get_annexb_nalu(NALU_T* nalu, uint8_t* data, int len)
{
    if (nalu == nullptr || data == nullptr || len < 4 || static_cast<unsigned>(len) > max_frame_size()) {
        PR_ERR("error param [%p] [%p] [%d]", static_cast<void*>(nalu), static_cast<void*>(data), len);
        return -1;
    }
    const int code = start_code_at(data);
    // len must exceed the code length so that buf[0], the NAL header, can be read.
    if (code == 0 || len <= code) {
        PR_ERR("nalu head not 00 00 00 01 or 00 00 01");
        return -1;
    }
    nalu->startcodeprefix_len = code;
    nalu->len = static_cast<unsigned>(len - code);
    nalu->buf = data + code;
    nalu->forbidden_bit = nalu->buf[0] & 0x80;
    // The masks keep the bits in place: header 0x67 gives nal_reference_idc 0x60 and type 7.
    nalu->nal_reference_idc = nalu->buf[0] & 0x60;
    nalu->nal_unit_type = nalu->buf[0] & 0x1F;
    nalu->lost_packets = 0;
    return 0;
}
