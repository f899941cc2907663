// The calls of the SD services: playback frames and replies, download frames
// in pieces on channel 3 with their replies, and the refusals of every call.
#include "media_fixture.h"
#include "rtc/transfer/media/download.h"
#include "rtc/transfer/media/live_sender.h"
#include "rtc/transfer/media/playback.h"

#include <algorithm>
#include <functional>
#include <string>

namespace media_calls_test
{

namespace
{

using namespace mediatest;
using MediaCallsTest = MediaSlotTest;

// Exercises the playback, download and live-push calls through MediaSlotTest, with replies on
// channel 0, video on 1, audio on 2 and download data on 3. replies splits each channel-0 record
// into a 20-byte P2P_CMD_PARSE_T head and 32-bit words. dl_frames joins channel 3's pieces into
// one stream and walks it head by head, so a frame split across records is read the way a client
// reads it. DownloadTest gives the slot a download buffer, a request id and a cached command head;
// its push builds a patterned frame and offers it. The refusal table resets the fixture for each
// case and checks that all four channels stay empty.
constexpr UINT_T kDlBuff = P2P_DEFAULT_FRAME_SIZE + P2P_DL_HEAD_LEN;

struct Reply {
    P2P_CMD_PARSE_T head{};
    std::vector<uint32_t> body;
};

std::vector<Reply> replies(MemEngine& e)
{
    std::vector<Reply> out;
    for (const Bytes& b : e.records(0)) {
        Reply r;
        EXPECT_GE(b.size(), 20u);
        std::memcpy(&r.head, b.data(), 20);
        // The head's length field must count exactly the bytes after the 20-byte head, which are
        // read as whole 32-bit words.
        EXPECT_EQ(r.head.length, b.size() - 20);
        r.body.resize((b.size() - 20) / 4);
        std::memcpy(r.body.data(), b.data() + 20, r.body.size() * 4);
        out.push_back(r);
    }
    return out;
}

// Channel 3 as the client reads it: a contiguous stream of head + data.
struct DlFrame {
    C2C_DOWNLOAD_HEAD head{};
    Bytes data;
};

std::vector<DlFrame> dl_frames(MemEngine& e, std::vector<size_t>* pieces)
{
    Bytes stream;
    for (const Bytes& b : e.records(3)) {
        pieces->push_back(b.size());
        stream.insert(stream.end(), b.begin(), b.end());
    }
    std::vector<DlFrame> out;
    size_t at = 0;
    // A tail shorter than a head ends the walk and is caught by the check that the walk consumed
    // the whole stream.
    while (at + P2P_DL_HEAD_LEN <= stream.size()) {
        DlFrame f;
        std::memcpy(&f.head, stream.data() + at, P2P_DL_HEAD_LEN);
        at += P2P_DL_HEAD_LEN;
        // A head whose size runs past the stream fails here, before its data is copied.
        EXPECT_LE(at + f.head.size, stream.size());
        f.data.assign(stream.begin() + static_cast<long>(at),
                      stream.begin() + static_cast<long>(at + f.head.size));
        at += f.head.size;
        out.push_back(f);
    }
    EXPECT_EQ(at, stream.size()) << "stream out of step";
    return out;
}

class DownloadTest : public MediaSlotTest
{
protected:
    void SetUp() override
    {
        MediaSlotTest::SetUp();
        P2P_SESSION_S& s = slot();
        // With cmd 0, neither live nor playback media is running on the slot.
        s.cmd = 0;
        s.status = P2P_SESSION_LOGGED_IN;
        s.dlBuffLen = kDlBuff;
        s.dlBuff = buffer(kDlBuff);
        s.dlReqId = 901;
        // The cached head carries request 901, the same as dlReqId, so replies and download heads
        // both show 901.
        s.pCmdCache = {P2P_CMD_MARK, 901, 0, 11, 0, 8};
    }
    static INT_T push(UINT_T size, UINT_T type, Bytes* sent = nullptr)
    {
        // Refused sizes need no bytes behind them; at least one keeps data() non-NULL.
        Bytes data(std::max<size_t>(1, std::min<size_t>(size, kDlBuff + 16)));
        for (size_t i = 0; i < data.size(); ++i) {
            // The pattern depends on both the index and the size, so frames of different sizes
            // differ and a misplaced byte shows up.
            data[i] = static_cast<uint8_t>(i * 13 + size);
        }
        STORAGE_FRAME_HEAD_S head{type, size, 1700000000123ULL, 4242ULL};
        if (sent != nullptr) {
            *sent =
                Bytes(data.begin(), data.begin() + static_cast<long>(std::min<size_t>(size, data.size())));
        }
        return ravu_ipc_4_app_download_data(0, &head, data.data());
    }
};

TEST_F(DownloadTest, FramesGoInPiecesAndRebuildByteForByte)
{
    struct Case {
        UINT_T size;
        std::vector<size_t> pieces;
    };
    // Each piece is at most 1250 bytes and the head is 32 bytes. 3686 + 32 = 3718 splits into 1250
    // + 1250 + 1218, 1218 + 32 fills one piece, and an empty frame sends the head alone.
    const Case cases[] = {
        {3686, {1250, 1250, 1218}},
        {1218, {1250}},
        {0, {32}},
        {P2P_DEFAULT_FRAME_SIZE, {}}, // the ring's largest frame fits behind its head
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        MemEngine engine;
        Bytes sent;
        ASSERT_EQ(push(c.size, 1, &sent), 0);
        std::vector<size_t> pieces;
        const std::vector<DlFrame> frames = dl_frames(engine, &pieces);
        // The pieces of the largest frame are not checked; only its rebuilt contents are.
        if (!c.pieces.empty()) {
            EXPECT_EQ(pieces, c.pieces);
        }
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].head.type, 1u);
        EXPECT_EQ(frames[0].head.size, c.size);
        EXPECT_EQ(frames[0].head.timestamp, 1700000000123ULL);
        EXPECT_EQ(frames[0].head.pts, 4242ULL);
        EXPECT_EQ(frames[0].head.reqId, 901);
        EXPECT_EQ(frames[0].data, sent);
    }
}

TEST_F(DownloadTest, FrameAboveTheBufferIsRefusedAndTheStreamStaysInStep)
{
    // One byte more than the buffer holds behind its 32-byte head is refused with -2 and writes
    // nothing.
    EXPECT_EQ(push(kDlBuff - P2P_DL_HEAD_LEN + 1, 2), -2);
    EXPECT_TRUE(engine_.records(3).empty());
    EXPECT_EQ(push(kDlBuff, 2), -2);
    // 0xFFFFFFF0 + 32 wraps past 32 bits to 16, which would slip past a plain sum check, so it
    // must still be refused.
    EXPECT_EQ(push(0xFFFFFFF0u, 2), -2) << "size + 32 wraps";
    // A 100-byte frame after the refusals comes out as the only frame, so no refused frame left a
    // partial head in the stream.
    ASSERT_EQ(push(100, 2), 0);
    std::vector<size_t> pieces;
    const std::vector<DlFrame> frames = dl_frames(engine_, &pieces);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].head.size, 100u);
}

TEST_F(DownloadTest, RepliesOfCompletionAndFailure)
{
    LOG_SEQ_S* seq = nullptr;
    // The callback does nothing; the test reads the steps from the sequence itself.
    ASSERT_EQ(create_log_seq(
                  "p2p_mod", [](LOG_SEQ_S*, TIME_T, BYTE_T) {}, &seq),
              0);
    p2p_ctl().log_seq = seq;
    // Progress below 100 sends no reply and logs no step.
    EXPECT_EQ(ravu_ipc_4_app_download_status(0, 99), 0);
    EXPECT_TRUE(engine_.records(0).empty());
    EXPECT_EQ(seq->db_count, 0) << "nothing recorded before the end";
    EXPECT_EQ(ravu_ipc_4_app_download_status(0, 100), 0);
    ASSERT_EQ(seq->db_count, 1) << "the end is a step of the log sequence";
    EXPECT_EQ(seq->data_buf[0].seq_num, 27);
    EXPECT_EQ(seq->data_buf[0].data.dec_data, 0) << "the client index";
    // The sequence is unhooked before it is freed, so no later call reaches freed memory.
    p2p_ctl().log_seq = nullptr;
    free_log_seq(seq);
    std::vector<Reply> r = replies(engine_);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].head.low_cmd, 1);
    EXPECT_EQ(r[0].head.reqId, 901);
    EXPECT_EQ(r[0].head.type, 1u);
    EXPECT_EQ(r[0].body, (std::vector<uint32_t>{0, 1, 3}));

    // When the queue check fails, push returns -1, and a failure reply goes out on channel 0 with
    // low_cmd 0 and body 0, 0, 2.
    MemEngine failing;
    failing.check_result(-1);
    EXPECT_EQ(push(500, 1), -1);
    r = replies(failing);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].head.low_cmd, 0);
    EXPECT_EQ(r[0].body, (std::vector<uint32_t>{0, 0, 2}));
    EXPECT_TRUE(slot().dlBuff) << "the buffer stays for the next frame";
}

TEST_F(MediaCallsTest, PlaybackFramesAndReplies)
{
    P2P_SESSION_S& s = slot();
    s.cmd = P2P_PB_VIDEO | P2P_PB_AUDIO;
    // Playback uses the same clarity and extension values as live video.
    s.curClarity = QZ_VIDEO_CLARITY_INNER_STANDARD; // ring channel 1: 640x360
    s.videoReqId = 77;
    s.pbRespHead = {P2P_CMD_MARK, 77, 0, 7, 0, 8};
    Bytes idr = annexb_unit(0x65, 2000);
    TRANSFER_VIDEO_FRAME_S vf{RAVU_CODEC_VIDEO_H264, 1, idr.data(), static_cast<UINT_T>(idr.size()), 0, 1000};
    ASSERT_EQ(ravu_ipc_playback_send_video_frame(0, &vf), 0);
    const std::vector<Record> video = [&] {
        std::vector<Record> out;
        for (const Bytes& b : engine_.records(1)) {
            out.push_back(parse(b));
        }
        return out;
    }();
    // The 2000-byte IDR plus its head spans two pieces.
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].request_id, 77u);
    EXPECT_EQ(video[0].time_ms, 1000u);
    EXPECT_EQ(std::vector<uint16_t>(video[0].ext, video[0].ext + 4),
              (std::vector<uint16_t>{1, 640, 360, 25}));
    EXPECT_EQ(rtp_ts(video[0].rtp), 1000000u) << "pts 0: the time stamp in microseconds";
    EXPECT_EQ(rebuild_nal(video), Bytes(idr.begin() + 4, idr.end()));

    Bytes ulaw(320, 0x7F);
    TRANSFER_AUDIO_FRAME_S af{RAVU_CODEC_AUDIO_G711U, 8000, 16, 0, ulaw.data(), 320, 0, 1040, nullptr};
    ASSERT_EQ(ravu_ipc_playback_send_audio_frame(0, &af), 0);
    ASSERT_EQ(engine_.records(2).size(), 1u);
    EXPECT_EQ(rtp_pt(parse(engine_.records(2)[0]).rtp), 0);

    PLAYBACK_TIME_S t{1700000000, 1700000060};
    ASSERT_EQ(ravu_ipc_playback_send_fragment_end(0, &t), 0);
    ASSERT_EQ(ravu_ipc_playback_send_finish(0), 0);
    const std::vector<Reply> r = replies(engine_);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].head.low_cmd, 6);
    EXPECT_EQ(r[0].head.type, 1u);
    EXPECT_EQ(r[0].head.reqId, 77);
    // A fragment end replies with low_cmd 6 and sends back both times from PLAYBACK_TIME_S.
    EXPECT_EQ(r[0].body, (std::vector<uint32_t>{0, 6, 1700000000, 1700000060, 0}));
    EXPECT_EQ(r[1].head.low_cmd, 0) << "finish keeps the stored head";
    EXPECT_EQ(r[1].body, (std::vector<uint32_t>{0, 3}));
    EXPECT_EQ(s.status, P2P_SESSION_LOGGED_IN);
    // After finish, the same frame is refused with -6, the code the table gives a slot where
    // playback is not running.
    EXPECT_EQ(ravu_ipc_playback_send_video_frame(0, &vf), -6);
}

TEST_F(MediaCallsTest, RefusalsOfThePublicCalls)
{
    Bytes idr = annexb_unit(0x65, 100);
    TRANSFER_VIDEO_FRAME_S vf{RAVU_CODEC_VIDEO_H264, 1, idr.data(), static_cast<UINT_T>(idr.size()), 0, 1};
    Bytes pcm(320, 1);
    TRANSFER_AUDIO_FRAME_S af{RAVU_CODEC_AUDIO_G711U, 8000, 16, 0, pcm.data(), 320, 0, 1, nullptr};
    PLAYBACK_TIME_S t{1, 2};
    STORAGE_FRAME_HEAD_S dh{1, 10, 0, 0};
    struct Case {
        const char* name;
        std::function<void(P2P_CTL_S&, P2P_SESSION_S&)> set;
        std::function<INT_T()> call;
        INT_T rc;
    };
    // pb turns on playback video only. The index and NULL cases use it as a neutral setup, and for
    // audio it means the slot is muted.
    const auto pb = [](P2P_CTL_S&, P2P_SESSION_S& s) { s.cmd = P2P_PB_VIDEO; };
    const Case cases[] = {
        {"video, module not started", [](P2P_CTL_S& c, P2P_SESSION_S&) { c.inited = 0; },
         [&] { return ravu_ipc_playback_send_video_frame(0, &vf); }, -1},
        {"video, slot free", [](P2P_CTL_S&, P2P_SESSION_S& s) { s.status = P2P_SESSION_FREE; },
         [&] { return ravu_ipc_playback_send_video_frame(0, &vf); }, -1},
        {"video, index = maxClientCount", pb, [&] { return ravu_ipc_playback_send_video_frame(2, &vf); }, -2},
        {"video, NULL frame", pb, [&] { return ravu_ipc_playback_send_video_frame(0, nullptr); }, -2},
        {"video, live only", [](P2P_CTL_S&, P2P_SESSION_S& s) { s.cmd = P2P_VIDEO; },
         [&] { return ravu_ipc_playback_send_video_frame(0, &vf); }, -6},
        {"audio, logged in only", [](P2P_CTL_S&, P2P_SESSION_S& s) { s.status = P2P_SESSION_LOGGED_IN; },
         [&] { return ravu_ipc_playback_send_audio_frame(0, &af); }, -6},
        {"audio, muted", pb, [&] { return ravu_ipc_playback_send_audio_frame(0, &af); }, 0},
        {"audio, codec outside G.711/PCM/AAC",
         [](P2P_CTL_S&, P2P_SESSION_S& s) { s.cmd = P2P_PB_VIDEO | P2P_PB_AUDIO; },
         [&] {
             TRANSFER_AUDIO_FRAME_S other = af;
             other.audio_codec = RAVU_CODEC_AUDIO_AAC_RAW;
             return ravu_ipc_playback_send_audio_frame(0, &other);
         },
         -1},
        {"fragment end, no playback video", [](P2P_CTL_S&, P2P_SESSION_S& s) { s.cmd = P2P_VIDEO; },
         [&] { return ravu_ipc_playback_send_fragment_end(0, &t); }, -2},
        {"fragment end, index = maxClientCount", pb,
         [&] { return ravu_ipc_playback_send_fragment_end(2, &t); }, -2},
        {"finish, index = maxClientCount", pb, [&] { return ravu_ipc_playback_send_finish(2); }, -2},
        {"download, not started", [](P2P_CTL_S& c, P2P_SESSION_S&) { c.inited = 0; },
         [&] { return ravu_ipc_4_app_download_data(0, &dh, pcm.data()); }, -1},
        {"download, no buffer", pb, [&] { return ravu_ipc_4_app_download_data(0, &dh, pcm.data()); }, -1},
        {"download, NULL data", pb, [&] { return ravu_ipc_4_app_download_data(0, &dh, nullptr); }, -2},
        {"download, index = maxClientCount", pb,
         [&] { return ravu_ipc_4_app_download_data(2, &dh, pcm.data()); }, -2},
        {"download status, no buffer", pb, [&] { return ravu_ipc_4_app_download_status(0, 100); }, -1},
        {"download status, index = maxClientCount", pb,
         [&] { return ravu_ipc_4_app_download_status(2, 100); }, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The set functions change shared fixture state, so the fixture is rebuilt before each
        // case.
        TearDown();
        SetUp();
        // A fresh engine for each case means a refusal is judged only by what that case wrote.
        MemEngine engine;
        c.set(p2p_ctl(), slot());
        EXPECT_EQ(c.call(), c.rc);
        for (int ch = 0; ch < 4; ++ch) {
            EXPECT_TRUE(engine.records(ch).empty()) << "channel " << ch;
        }
    }
}

TEST_F(MediaCallsTest, FinishLeavesAFreeSlotFree)
{
    slot().status = P2P_SESSION_FREE;
    // finish on a free slot returns 0, sends no reply and leaves the status free.
    EXPECT_EQ(ravu_ipc_playback_send_finish(0), 0);
    EXPECT_EQ(slot().status, P2P_SESSION_FREE);
    EXPECT_TRUE(engine_.records(0).empty());
}

} // namespace

namespace
{

using namespace mediatest;
using LivePushTest = MediaSlotTest;

TEST_F(LivePushTest, FramesGoToEverySlotRunningLiveMediaOnly)
{
    // Slot 1 is logged in but runs nothing. A single packet on channel 1 therefore shows that only
    // slot 0 got the 600-byte IDR.
    p2p_ctl().sessions[1].status = P2P_SESSION_LOGGED_IN; // logged in, nothing running
    Bytes idr = annexb_unit(0x65, 600);
    TRANSFER_VIDEO_FRAME_S vf{RAVU_CODEC_VIDEO_H264, 1, idr.data(), static_cast<UINT_T>(idr.size()), 0, 2000};
    ASSERT_EQ(ravu_ipc_live_send_video_frame(&vf), 0);
    ASSERT_EQ(engine_.records(1).size(), 1u);
    const Record r = parse(engine_.records(1)[0]);
    EXPECT_EQ(r.head_len, 36u);
    // The RTP time stamp is the frame's 2000 ms in microseconds.
    EXPECT_EQ(rtp_ts(r.rtp), 2000000u);
    Bytes pcm(640, 3);
    TRANSFER_AUDIO_FRAME_S af{RAVU_CODEC_AUDIO_PCM, 8000, 16, 0, pcm.data(), 640, 0, 2000, nullptr};
    ASSERT_EQ(ravu_ipc_live_send_audio_frame(&af), 0);
    ASSERT_EQ(engine_.records(2).size(), 1u);
    // Live PCM audio goes out with payload type 99.
    EXPECT_EQ(rtp_pt(parse(engine_.records(2)[0]).rtp), 99);

    EXPECT_EQ(ravu_ipc_live_send_video_frame(nullptr), -2);
    EXPECT_EQ(ravu_ipc_live_send_audio_frame(nullptr), -2);
    p2p_ctl().inited = 0;
    EXPECT_EQ(ravu_ipc_live_send_video_frame(&vf), -1);
    EXPECT_EQ(ravu_ipc_live_send_audio_frame(&af), -1);
    // The calls refused after inited is cleared write nothing, so channel 1 still holds only the
    // first packet.
    EXPECT_EQ(engine_.records(1).size(), 1u);
}

} // namespace

} // namespace media_calls_test
