// The engine's H.264 packetizer (RFC 6184, packetization mode 1): every NAL
// unit of an Annex-B frame goes into pool blocks, as a one-NAL STAP-A when its
// payload is at most 1190 bytes, else as FU-A pieces of 1190 bytes.
#pragma once

#include "rtc/rtp/rtc_frame.h"

#include <cstdint>

enum : uint32_t {
    RAVU_P2P_H264_MAX_PIECE = 1190,
};

// Finds the next NAL unit in [start, end): *header is its header byte, the
// payload runs from *payload to *payload_end (the leading zero of a following
// four-byte start code excluded). 0, or -1 (logged) with no start code or header.
int ravu_p2p_h264_packetize_find_next_nal_unit(const uint8_t* start, const uint8_t* end,
                                               const uint8_t** payload, const uint8_t** payload_end,
                                               uint8_t* header);

// Appends the frame's packets to `packets` (ravu_p2p_rtc_rtp_packet links).
// The number appended, 0 for empty input, -1 on failure; packets appended
// before a failure stay in the list for the caller to return.
int ravu_p2p_h264_packetize(ravu_p2p_memory_pool* pool, const uint8_t* data, uint32_t len,
                            LIST_HEAD* packets);
