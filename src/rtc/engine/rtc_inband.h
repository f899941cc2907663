// In-band signalling frames on a P2P session's control channel: u16 type 1,
// u16 length L (both big-endian), L bytes of JSON, zero bytes up to a multiple
// of 4.
#pragma once

#include "rtc/engine/rtc_session.h"

#include <cstdint>

enum : uint32_t {
    RAVU_P2P_RTC_INBAND_SIGNALING = 1,
    RAVU_P2P_RTC_INBAND_MAX_TEXT = 16384,
};

// Writes the frame of text into out; its size, or -1 when it does not fit.
int ravu_p2p_rtc_inband_frame(const char* text, uint32_t len, uint8_t* out, uint32_t cap);

typedef void (*ravu_p2p_rtc_inband_msg_fn)(void* udata, const char* text, uint32_t len);

// Appends data to the reader's buffer and hands out every whole signalling
// frame's text. Frames of another type are skipped whole; a frame larger than
// the buffer can never complete, so its bytes are discarded as they arrive and
// reading resumes at the next frame.
void ravu_p2p_rtc_inband_feed(ravu_p2p_rtc_inband_reader_t* reader, const uint8_t* data, uint32_t len,
                              ravu_p2p_rtc_inband_msg_fn on_msg, void* udata);
