/*
 * Builds and parses in-band signalling frames. Writing a frame puts a 4-byte big-endian header,
 * the text and zero padding into the caller's buffer. Feeding copies arriving bytes into the
 * reader's fixed buffer, and read_frames peels off each whole frame. The reader keeps a partial
 * frame in buf and len between calls, and skip counts the bytes still owed to a frame too large to
 * hold.
 */
#include "rtc/engine/rtc_inband.h"

#include "p2p/p2p_log.h"

#include <algorithm>
#include <cstring>

namespace
{

uint32_t frame_size(uint32_t text_len)
{
    // Header plus text, rounded up to a multiple of 4: a text_len of 5 gives (4 + 5 + 3) & ~3 =
    // 12.
    return (4 + text_len + 3) & ~3u;
}

uint32_t be16(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

void read_frames(ravu_p2p_rtc_inband_reader_t* r, ravu_p2p_rtc_inband_msg_fn on_msg, void* udata)
{
    while (r->len >= 4) {
        const uint32_t text_len = be16(r->buf + 2);
        const uint32_t size = frame_size(text_len);
        // The buffer holds 4095 bytes, so a larger frame can never complete; the buffered part is
        // dropped and skip covers the rest.
        if (size > sizeof(r->buf)) {
            ravu_p2p_log_error("inband frame too large: %u, skip\n", size);
            r->skip = size - r->len;
            r->len = 0;
            return;
        }
        if (r->len < size) {
            return;
        }
        // Only type 1 with text under 16384 reaches the callback; any other frame is still removed
        // whole by the memmove below.
        if (be16(r->buf) == RAVU_P2P_RTC_INBAND_SIGNALING && text_len < RAVU_P2P_RTC_INBAND_MAX_TEXT) {
            on_msg(udata, reinterpret_cast<const char*>(r->buf + 4), text_len);
        }
        memmove(r->buf, r->buf + size, r->len - size);
        r->len -= size;
    }
}

} // namespace

int ravu_p2p_rtc_inband_frame(const char* text, uint32_t len, uint8_t* out, uint32_t cap)
{
    const uint32_t size = frame_size(len);
    if (len > 0xFFFF || size > cap) {
        return -1;
    }
    out[0] = 0;
    out[1] = RAVU_P2P_RTC_INBAND_SIGNALING;
    out[2] = static_cast<uint8_t>(len >> 8);
    out[3] = static_cast<uint8_t>(len);
    memcpy(out + 4, text, len);
    memset(out + 4 + len, 0, size - 4 - len);
    return static_cast<int>(size);
}

void ravu_p2p_rtc_inband_feed(ravu_p2p_rtc_inband_reader_t* r, const uint8_t* data, uint32_t len,
                              ravu_p2p_rtc_inband_msg_fn on_msg, void* udata)
{
    while (len > 0) {
        if (r->skip > 0) {
            const uint32_t n = std::min(r->skip, len);
            r->skip -= n;
            data += n;
            len -= n;
            continue;
        }
        // Copies at most the free room; read_frames then consumes frames, and the loop copies
        // whatever data is left.
        const uint32_t n = std::min<uint32_t>(len, sizeof(r->buf) - r->len);
        memcpy(r->buf + r->len, data, n);
        r->len += n;
        data += n;
        len -= n;
        read_frames(r, on_msg, udata);
    }
}
