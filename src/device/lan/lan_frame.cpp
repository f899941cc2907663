// Framing of the LAN link: scanning received bytes for app frames and
// building device frames.
#include "device/lan/lan_frame.h"

#include "base/crypto/crc32.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"

#include <cstring>

namespace
{

UINT_T get_be32(const BYTE_T* p)
{
    return (static_cast<UINT_T>(p[0]) << 24) | (static_cast<UINT_T>(p[1]) << 16) |
           (static_cast<UINT_T>(p[2]) << 8) | static_cast<UINT_T>(p[3]);
}

void put_be32(BYTE_T* p, UINT_T v)
{
    p[0] = static_cast<BYTE_T>(v >> 24);
    p[1] = static_cast<BYTE_T>(v >> 16);
    p[2] = static_cast<BYTE_T>(v >> 8);
    p[3] = static_cast<BYTE_T>(v);
}

// len below 8 leaves no room for CRC and tail; len + 16 at the limit or
// beyond (or wrapping) is no frame we can hold. Checked before any sum.
bool len_acceptable(UINT_T len)
{
    return len >= 8 && len < LAN_FRAME_LIMIT - 16;
}

// Fills frame from a whole frame of total bytes whose head and len were checked.
bool take_frame(const BYTE_T* p, UINT_T total, LAN_APP_FRAME_S* frame)
{
    const UINT_T tail = get_be32(p + total - 4);
    if (tail != LAN_FRAME_TAIL) {
        PR_ERR("recv tail:0x%x", tail);
        return false;
    }
    frame->fr_num = get_be32(p + 4);
    frame->fr_type = get_be32(p + 8);
    frame->data = p + 16;
    frame->data_len = total - LAN_FRAME_MIN;
    const UINT_T crc = get_be32(p + total - 8);
    const UINT_T calc = hash_crc32i_total(p, static_cast<USHORT_T>(total - 8));
    frame->crc_ok = crc == calc ? TRUE : FALSE;
    if (!frame->crc_ok) {
        PR_TRACE("lan frame crc 0x%x, computed 0x%x", crc, calc);
    }
    return true;
}

} // namespace

VOID_T lan_rx_reset(LAN_RX_BUF_S* rx)
{
    rx->used = 0;
}

UINT_T lan_rx_feed(LAN_RX_BUF_S* rx, const BYTE_T* data, UINT_T len, LAN_FRAME_CB cb, VOID_T* ctx)
{
    UINT_T handed = 0;
    while (len > 0) {
        const UINT_T room = LAN_FRAME_LIMIT - rx->used;
        const UINT_T take = len < room ? len : room;
        memcpy(rx->buf + rx->used, data, take);
        rx->used += take;
        data += take;
        len -= take;

        UINT_T off = 0;
        while (rx->used - off >= LAN_FRAME_MIN) {
            const BYTE_T* p = rx->buf + off;
            if (get_be32(p) != LAN_FRAME_HEAD) {
                ++off;
                continue;
            }
            const UINT_T flen = get_be32(p + 12);
            if (!len_acceptable(flen)) {
                PR_ERR("lan data len is out of limit");
                off = rx->used; // nothing after a false length can be trusted
                break;
            }
            const UINT_T total = flen + 16;
            if (rx->used - off < total) {
                break; // completed by a later read
            }
            LAN_APP_FRAME_S frame{};
            if (!take_frame(p, total, &frame)) {
                off += total - 7; // a head may hide in the false frame's end
                continue;
            }
            ++handed;
            cb(&frame, ctx);
            off += total;
        }
        if (off > 0) {
            // What is left is a partial frame or a short tail: kept for the next read.
            memmove(rx->buf, rx->buf + off, rx->used - off);
            rx->used -= off;
        }
        if (rx->used == LAN_FRAME_LIMIT) {
            rx->used = 0; // cannot happen with a checked len; stay safe anyway
        }
    }
    return handed;
}

OPERATE_RET lan_frame_parse_datagram(const BYTE_T* data, UINT_T len, LAN_APP_FRAME_S* frame)
{
    if (data == nullptr || frame == nullptr || len < LAN_FRAME_MIN || get_be32(data) != LAN_FRAME_HEAD) {
        return OPRT_INVALID_PARM;
    }
    const UINT_T flen = get_be32(data + 12);
    // len + 16 must lie within what was received, not in stale bytes.
    if (!len_acceptable(flen) || flen + 16 > len) {
        PR_ERR("lan datagram len %u out of %u", flen, len);
        return OPRT_INVALID_PARM;
    }
    return take_frame(data, flen + 16, frame) ? OPRT_OK : OPRT_INVALID_PARM;
}

OPERATE_RET lan_frame_build_gw(UINT_T fr_num, UINT_T fr_type, UINT_T ret_code, const BYTE_T* data, UINT_T len,
                               BYTE_T** out, UINT_T* out_len)
{
    if (out == nullptr || out_len == nullptr || (data == nullptr && len > 0) ||
        len >= LAN_FRAME_LIMIT - LAN_GW_FRAME_EXTRA) {
        return OPRT_INVALID_PARM;
    }
    const UINT_T total = len + LAN_GW_FRAME_EXTRA;
    auto* buf = static_cast<BYTE_T*>(Malloc(total));
    if (buf == nullptr) {
        PR_ERR("Malloc Fails %u", total);
        return OPRT_MALLOC_FAILED;
    }
    put_be32(buf, LAN_FRAME_HEAD);
    put_be32(buf + 4, fr_num);
    put_be32(buf + 8, fr_type);
    put_be32(buf + 12, len + 12);
    put_be32(buf + 16, ret_code);
    if (len > 0) {
        memcpy(buf + 20, data, len);
    }
    put_be32(buf + 20 + len, hash_crc32i_total(buf, static_cast<USHORT_T>(20 + len)));
    put_be32(buf + 24 + len, LAN_FRAME_TAIL);
    *out = buf;
    *out_len = total;
    return OPRT_OK;
}
