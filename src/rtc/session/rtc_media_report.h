// Sizing of a browser session's video send list, and the "msg" of its
// statistics report (signalling type "report", every 5000 ms while
// streaming): {"type": "ravu_sdk_webrtc", "info": {"out": {"audio", "video"},
// "in": {"audio", "video": {}}, "misc": {"connection_time_ms"}}}.
#pragma once

#include "rtc/session/rtc_nack.h"

#include <cstdint>
#include <string>

typedef struct {
    uint32_t per_second; // N: packets a second at the bitrate
    uint32_t pool;       // P = 3 N
    uint32_t min_free;   // F = 1.5 N
} ravu_rtc_video_sizing_t;

// From the clamped video_bitrate_kbps (600..4000); logs the figures.
ravu_rtc_video_sizing_t ravu_rtc_video_sizing(uint32_t bitrate_kbps);

typedef struct {
    uint64_t frame_write_cnt;
    uint64_t frame_write_drop_cnt;
    uint64_t frame_send_drop_cnt;
    uint64_t frame_send_buf_delay_ms;
    uint64_t frame_write_bytes;
    uint64_t frame_send_bytes;
    int64_t frame_first_ms; // after streaming began, -1 when none yet
} ravu_rtc_out_stats_t;

typedef struct {
    uint64_t frame_read_cnt;
    uint64_t frame_read_bytes;
    uint64_t frame_recv_cnt;
    uint64_t frame_recv_bytes;
    int64_t frame_first_ms;
} ravu_rtc_in_stats_t;

typedef struct {
    ravu_rtc_out_stats_t audio;
    ravu_rtc_out_stats_t video;
    uint64_t rtp_send_cnt;
    ravu_rtc_nack_stats_t nack;
    ravu_rtc_in_stats_t in_audio;
    uint64_t connection_time_ms;
} ravu_rtc_media_stats_t;

// The report's "msg" as JSON text; empty when it could not be built.
std::string ravu_rtc_media_report(const ravu_rtc_media_stats_t* st);
