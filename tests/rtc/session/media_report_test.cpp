// The video list's sizing from the bitrate and the statistics report read
// back with Python's json, so names and nesting are checked by another reader.
#include "rtc/session/rtc_media_report.h"

#include "common/file_util.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"

#include <gtest/gtest.h>

namespace
{

TEST(MediaReport, VideoSizingFollowsTheBitrate)
{
    // Expected counts per bitrate. In every row pool is three times per_second and min_free is
    // half of pool, rounded down: 327 gives 163.
    struct Row {
        uint32_t kbps, n, p, f;
    } rows[] = {{1024, 109, 327, 163}, {600, 64, 192, 96}, {4000, 426, 1278, 639}};
    for (const Row& r : rows) {
        const ravu_rtc_video_sizing_t z = ravu_rtc_video_sizing(r.kbps);
        EXPECT_EQ(z.per_second, r.n) << r.kbps;
        EXPECT_EQ(z.pool, r.p) << r.kbps;
        EXPECT_EQ(z.min_free, r.f) << r.kbps;
    }
}

TEST(MediaReport, CountersLandUnderTheirNames)
{
    // Value-initialised so every counter not set here reads 0. The script expects 0 for
    // frame_send_pacing_delay_ms.
    ravu_rtc_media_stats_t st{};
    st.audio.frame_write_cnt = 50;
    st.audio.frame_first_ms = 12;
    st.video.frame_write_cnt = 25;
    st.video.frame_send_bytes = 123456;
    // -1 must come out as -1 in the report.
    st.video.frame_first_ms = -1;
    st.rtp_send_cnt = 900;
    st.nack.lost = 4;
    st.nack.success = 5;
    st.nack.not_found = 1;
    st.nack.time_limited = 2;
    st.nack.budget_limited = 3;
    // With 4 lost this gives the mean rtp_nack_rtt_ms of 100 the script expects, next to the total
    // of 400.
    st.nack.rtt_total_ms = 400;
    st.in_audio.frame_recv_cnt = 7;
    st.in_audio.frame_first_ms = 30;
    st.connection_time_ms = 5000;
    ravu_test::TempDir dir("/tmp/ravu_report_");
    const std::string path = dir.path() + "/report.json";
    ravu_test::write_file(path, ravu_rtc_media_report(&st));
    // Python reads the report independently. len(a) checks that audio has exactly 8 keys, and
    // i['in']['video'] must print as an empty object, {}.
    const std::string script =
        "import json,sys; m=json.load(open(sys.argv[1])); i=m['info']; v=i['out']['video']; "
        "a=i['out']['audio'];"
        "print(m['type'], len(a), a['frame_write_cnt'], a['frame_first_ms'], v['frame_write_cnt'],"
        " v['frame_send_bytes'], v['frame_first_ms'], v['frame_send_pacing_delay_ms'], v['rtp_send_cnt'],"
        " v['rtp_lost_cnt'], v['rtp_nack_success_cnt'], v['rtp_nack_failed_not_found_cnt'],"
        " v['rtp_nack_failed_time_limited_cnt'], v['rtp_nack_failed_budget_limited_cnt'], "
        "v['rtp_nack_rtt_ms'],"
        " v['rtp_nack_rtt_total_ms'], i['in']['audio']['frame_recv_cnt'], i['in']['audio']['frame_first_ms'],"
        " i['in']['video'], i['misc']['connection_time_ms'])";
    int rc = -1;
    // Returns the script's stdout and sets rc to its exit status.
    const std::string out =
        ravu_test::run_command(std::string(RAVU_PYTHON) + " -c \"" + script + "\" " + path, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "ravu_sdk_webrtc 8 50 12 25 123456 -1 0 900 4 5 1 2 3 100 400 7 30 {} 5000\n");
}

} // namespace
