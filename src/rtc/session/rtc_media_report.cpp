/*
 * Builds the browser session's statistics report as compact JSON with cJSON, and sizes the video
 * send list from a bitrate. The root is owned by a unique_ptr, so the whole tree is freed on every
 * return, including the early ones. Audio and video outbound counters share one helper. Video then
 * gets the RTP send count and the NACK figures, inbound audio gets its own five counters, and misc
 * gets the connection time. Any failed allocation or print gives an empty string.
 */
#include "rtc/session/rtc_media_report.h"

#include "p2p/p2p_log.h"

#include <cJSON.h>

#include <memory>

namespace
{

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Divisor that turns a bitrate in bits per second into packets per second in
// ravu_rtc_video_sizing.
constexpr uint32_t kBitsPerPacket = 9600;

void add(cJSON* obj, const char* name, double v)
{
    cJSON_AddNumberToObject(obj, name, v);
}

// The first eight members, shared by audio and video.
void add_out(cJSON* obj, const ravu_rtc_out_stats_t& o)
{
    add(obj, "frame_write_cnt", static_cast<double>(o.frame_write_cnt));
    add(obj, "frame_write_drop_cnt", static_cast<double>(o.frame_write_drop_cnt));
    add(obj, "frame_send_drop_cnt", static_cast<double>(o.frame_send_drop_cnt));
    add(obj, "frame_send_buf_delay_ms", static_cast<double>(o.frame_send_buf_delay_ms));
    // This key is always written with the value 0, so the audio and video objects keep the same
    // eight members.
    add(obj, "frame_send_pacing_delay_ms", 0);
    add(obj, "frame_write_bytes", static_cast<double>(o.frame_write_bytes));
    add(obj, "frame_send_bytes", static_cast<double>(o.frame_send_bytes));
    // A signed value, so the -1 for "no frame yet" reaches the JSON as -1.
    add(obj, "frame_first_ms", static_cast<double>(o.frame_first_ms));
}

} // namespace

ravu_rtc_video_sizing_t ravu_rtc_video_sizing(uint32_t bitrate_kbps)
{
    ravu_rtc_video_sizing_t z{};
    // Integer division truncates. For example, 600 kbps gives 614400 / 9600 = 64 packets a second,
    // so the pool is 192 and min_free is 96. 4000 kbps gives 426, so the pool is 1278 and min_free
    // is 639.
    z.per_second = bitrate_kbps * 1024 / kBitsPerPacket;
    z.pool = z.per_second * 3;
    z.min_free = z.per_second * 3 / 2;
    ravu_p2p_log_info("bitrate %dkbps, packet num 1s:%d, max packet num:%d\n", static_cast<int>(bitrate_kbps),
                      static_cast<int>(z.per_second), static_cast<int>(z.pool));
    return z;
}

std::string ravu_rtc_media_report(const ravu_rtc_media_stats_t* st)
{
    const JsonPtr root(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(root.get(), "type", "ravu_sdk_webrtc");
    cJSON* info = cJSON_AddObjectToObject(root.get(), "info");
    cJSON* out = cJSON_AddObjectToObject(info, "out");
    cJSON* audio = cJSON_AddObjectToObject(out, "audio");
    cJSON* video = cJSON_AddObjectToObject(out, "video");
    cJSON* in = cJSON_AddObjectToObject(info, "in");
    cJSON* in_audio = cJSON_AddObjectToObject(in, "audio");
    // Nothing is added to in_video, so the report carries it as an empty object.
    cJSON* in_video = cJSON_AddObjectToObject(in, "video");
    cJSON* misc = cJSON_AddObjectToObject(info, "misc");
    // Only the leaf objects are checked; out and in are not tested on their own.
    if (audio == nullptr || video == nullptr || in_audio == nullptr || in_video == nullptr ||
        misc == nullptr) {
        ravu_p2p_log_error("report failed\n");
        return "";
    }
    add_out(audio, st->audio);
    add_out(video, st->video);
    const ravu_rtc_nack_stats_t& n = st->nack;
    add(video, "rtp_send_cnt", static_cast<double>(st->rtp_send_cnt));
    add(video, "rtp_lost_cnt", static_cast<double>(n.lost));
    add(video, "rtp_nack_success_cnt", static_cast<double>(n.success));
    add(video, "rtp_nack_failed_not_found_cnt", static_cast<double>(n.not_found));
    add(video, "rtp_nack_failed_time_limited_cnt", static_cast<double>(n.time_limited));
    add(video, "rtp_nack_failed_budget_limited_cnt", static_cast<double>(n.budget_limited));
    // The mean NACK delay is the total over the lost count, and 0 when nothing was lost. The raw
    // total follows it.
    add(video, "rtp_nack_rtt_ms", static_cast<double>(ravu_rtc_nack_rtt_ms(&n)));
    add(video, "rtp_nack_rtt_total_ms", static_cast<double>(n.rtt_total_ms));
    const ravu_rtc_in_stats_t& r = st->in_audio;
    add(in_audio, "frame_read_cnt", static_cast<double>(r.frame_read_cnt));
    add(in_audio, "frame_read_bytes", static_cast<double>(r.frame_read_bytes));
    add(in_audio, "frame_recv_cnt", static_cast<double>(r.frame_recv_cnt));
    add(in_audio, "frame_recv_bytes", static_cast<double>(r.frame_recv_bytes));
    add(in_audio, "frame_first_ms", static_cast<double>(r.frame_first_ms));
    add(misc, "connection_time_ms", static_cast<double>(st->connection_time_ms));
    // The printed buffer comes from cJSON's allocator, so it is copied into a std::string and
    // released with cJSON_free rather than delete.
    char* text = cJSON_PrintUnformatted(root.get());
    if (text == nullptr) {
        ravu_p2p_log_error("report failed\n");
        return "";
    }
    std::string s(text);
    cJSON_free(text);
    return s;
}
