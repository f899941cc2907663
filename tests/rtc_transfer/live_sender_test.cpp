// The live sender's framing over the in-memory engine: NAL units cut into
// pieces behind their media heads, the audio bounds, back-pressure by queue
// depth and whole-record writes.
#include "common/annexb_frames.h"
#include "common/golden.h"
#include "media_fixture.h"
#include "rtc/packers/packer_state.h"
#include "rtc/transfer/media/live_sender.h"
#include "rtc/transfer/media/media_head.h"
#include "rtc/transfer/transfer_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace live_sender_test
{

namespace
{

using namespace mediatest;

// Drives the live packers through the MediaSlotTest fixture and reads back what each channel
// recorded: channel 1 for video and channel 2 for audio. Each case builds its own MemEngine, sets
// the slot's keyFrame, vPts or cmd, calls a pack function without passing the engine, and then
// reads that engine's records. parse and rebuild_nal check every head and RTP field and the
// reassembled unit. The stress helper joins every frame's return code and packets into one string,
// which is compared with a golden file, so any change to the wire bytes fails.
class LiveSenderTest : public MediaSlotTest
{
protected:
    // Every record of frames built to stress the NAL walk, byte for byte, each
    // frame's result first: a faster walk or packing loop must leave the wire
    // unchanged.
    static std::string stress_records(INT_T (*pack)(const BYTE_T*, UINT_T, INT_T))
    {
        // In frame order, each frame's return code followed by that frame's channel-1 packets.
        std::string produced;
        // Only the first stress frame is a key frame, so its pts is 1000000 + 3600 = 1003600 and
        // every later frame's pts is 1000000.
        int key = 1;
        for (const ravu_test::AnnexbFrame& f : ravu_test::annexb_stress_frames()) {
            SCOPED_TRACE(f.name);
            // A fresh engine for each frame keeps one frame's packets out of the next frame's
            // records.
            MemEngine engine;
            slot().media.keyFrame = key;
            slot().media.vPts = 1000000 + static_cast<UINT64_T>(key) * 3600;
            key = 0;
            const int32_t rc = pack(f.bytes.data(), static_cast<UINT_T>(f.bytes.size()), 0);
            // The return code goes in as a four-byte record ahead of the frame's packets, so a
            // refused frame still leaves a mark in the golden bytes.
            ravu_test::append_record(produced, &rc, sizeof(rc));
            for (const Bytes& b : engine.records(1)) {
                ravu_test::append_record(produced, b.data(), b.size());
            }
        }
        return produced;
    }
};

TEST_F(LiveSenderTest, VideoUnitsGoInPiecesBehindTheFramesHead)
{
    struct Case {
        const char* name;
        size_t nal_len;
        int key;
        size_t packets;
        size_t head_len;
    };
    // The sizes set the fragment edges. 3000 bytes take three packets, exactly 1250 fit in one,
    // and 1251 spill into a second packet with an empty tail. Key-frame heads are 36 bytes, eight
    // more than the 28 of other frames: the four 16-bit extension values.
    const Case cases[] = {
        {"IDR of 3000 bytes", 3000, 1, 3, 36},
        {"P-frame", 500, 0, 1, 28},
        {"unit of 1251 bytes ends with an empty tail", 1251, 0, 2, 28},
        {"unit of exactly 1250 bytes", 1250, 1, 1, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemEngine engine;
        slot().media.keyFrame = c.key;
        slot().media.vPts = 1000000;
        // The frame is a four-byte start code followed by a unit whose header byte is 0x65 for a
        // key frame and 0x41 otherwise, as the +4 in the rebuild check shows.
        const Bytes frame = annexb_unit(c.key ? 0x65 : 0x41, c.nal_len);
        ASSERT_EQ(__p2p_pack_h264_rtp_and_send(frame.data(), static_cast<UINT_T>(frame.size()), 0), 0);
        std::vector<Record> recs;
        for (const Bytes& b : engine.records(1)) {
            recs.push_back(parse(b));
        }
        ASSERT_EQ(recs.size(), c.packets);
        for (const Record& r : recs) {
            EXPECT_EQ(r.head_len, c.head_len);
            EXPECT_EQ(r.request_id, 41u);
            EXPECT_EQ(r.time_ms, 123456u);
            EXPECT_EQ(rtp_pt(r.rtp), 96);
            // Every piece of a frame carries the frame's vPts as its RTP time stamp.
            EXPECT_EQ(rtp_ts(r.rtp), 1000000u);
            if (c.key) {
                EXPECT_EQ(std::vector<uint16_t>(r.ext, r.ext + 4), (std::vector<uint16_t>{1, 640, 360, 25}));
            } else {
                EXPECT_EQ(r.ext_len, 0u);
            }
        }
        EXPECT_EQ(rebuild_nal(recs), Bytes(frame.begin() + 4, frame.end()));
        // Video must not leak onto the audio channel.
        EXPECT_TRUE(engine.records(2).empty());
    }
}

TEST_F(LiveSenderTest, RecordsOfStressFramesAreUnchanged)
{
    ravu_packer_counters().h264_seq[0] = 0; // sequence numbers as in a run of this test alone
    // The golden file holds each frame's return code and records, so a refused frame and a sent
    // one are both pinned.
    ravu_test::expect_golden("rtp/live_sender_stress_records.bin",
                             stress_records(__p2p_pack_h264_rtp_and_send));
}

// The same for H.265, whose two-byte unit header moves every fragment edge
// by one (a unit of 1251 bytes is refused, one of 1252 ends in an empty tail).
TEST_F(LiveSenderTest, H265RecordsOfStressFramesAreUnchanged)
{
    // The H.265 packer keeps its own counter, and the counter is reset for the same reason as the
    // H.264 one.
    ravu_packer_counters().h265_seq[0] = 0;
    ravu_test::expect_golden("rtp/live_sender_h265_stress_records.bin",
                             stress_records(__p2p_pack_h265_rtp_and_send));
}

TEST_F(LiveSenderTest, RefusesFramesWithoutStartCodeOrBeyondTheTable)
{
    const Bytes junk(64, 0x55);
    EXPECT_EQ(__p2p_pack_h264_rtp_and_send(junk.data(), 64, 0), -2);
    const Bytes frame = annexb_unit(0x41, 100);
    // 104 is the four-byte start code plus the 100-byte unit. Only the out-of-range index 2 makes
    // this call fail.
    EXPECT_EQ(__p2p_pack_h264_rtp_and_send(frame.data(), 104, 2), -2) << "index = maxClientCount";
    EXPECT_EQ(__p2p_pack_h264_rtp_and_send(nullptr, 104, 0), -2);
    EXPECT_TRUE(engine_.records(1).empty());
}

// As these cases use it, adts(declared, size) writes a frame whose header declares one length and
// whose buffer has the other, and each payload is the declared length minus the seven-byte ADTS
// header. For example, adts(300, 300) gives 293.
TEST_F(LiveSenderTest, AudioBoundsAndTheAdtsWalk)
{
    struct Case {
        const char* name;
        Bytes data;
        bool aac;
        int rc;
        std::vector<size_t> payloads; // audio bytes per packet
    };
    Bytes two = adts(300, 300);
    const Bytes second = adts(200, 200);
    two.insert(two.end(), second.begin(), second.end());
    Bytes junk_then_frame{1, 2, 3};
    const Bytes f = adts(100, 100);
    junk_then_frame.insert(junk_then_frame.end(), f.begin(), f.end());
    // G.711 is bounded at 1330 bytes and larger data is refused with -2. An AAC frame over the
    // 1326-byte payload limit, a frame declaring less than its own header, or one running past the
    // buffer is dropped while the call still returns 0.
    const Case cases[] = {
        {"G.711 of 1330 bytes fills the buffer", Bytes(1330, 0x7F), false, 0, {1330}},
        {"G.711 of 1331 bytes is refused", Bytes(1331, 0x7F), false, -2, {}},
        {"two ADTS frames give two packets", two, true, 0, {293, 193}},
        {"junk before a frame is skipped", junk_then_frame, true, 0, {93}},
        {"AAC payload of 1326 is sent", adts(1333, 1333), true, 0, {1326}},
        {"AAC payload of 1327 is skipped", adts(1334, 1334), true, 0, {}},
        {"ADTS length below its header is no header", adts(5, 40), true, 0, {}},
        {"a frame running past the buffer ends the walk", adts(400, 100), true, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemEngine engine;
        const auto len = static_cast<UINT_T>(c.data.size());
        const INT_T rc = c.aac ? __p2p_pack_aac_rtp_and_send(c.data.data(), len, 0)
                               : __p2p_pack_g711_rtp_and_send(c.data.data(), len, 133, 0);
        EXPECT_EQ(rc, c.rc);
        std::vector<size_t> payloads;
        for (const Bytes& b : engine.records(2)) {
            const Record r = parse(b);
            EXPECT_EQ(r.head_len, 36u);
            EXPECT_EQ(r.request_id, 42u);
            EXPECT_EQ(r.time_ms, 654321u);
            // Audio heads are always 36 bytes and always carry the extension values 2, 0, 0, 1.
            EXPECT_EQ(std::vector<uint16_t>(r.ext, r.ext + 4), (std::vector<uint16_t>{2, 0, 0, 1}));
            EXPECT_EQ(rtp_pt(r.rtp), c.aac ? 97 : 0);
            // The payload is the RTP packet minus its 12-byte header, plus four more bytes for
            // AAC.
            payloads.push_back(r.rtp.size() - (c.aac ? 16 : 12));
        }
        EXPECT_EQ(payloads, c.payloads);
    }
}

TEST_F(LiveSenderTest, LiveAudioAloneIsNeverSent)
{
    // With only P2P_AUDIO set, the G.711 call reports success but writes nothing.
    slot().cmd = P2P_AUDIO;
    const Bytes pcm(640, 0x11);
    EXPECT_EQ(__p2p_pack_g711_rtp_and_send(pcm.data(), 640, 129, 0), 0);
    EXPECT_TRUE(engine_.records(2).empty());
}

TEST_F(LiveSenderTest, FullQueueWaitsInStepsUntilItDrainsOrVideoStops)
{
    const Bytes frame = annexb_unit(0x41, 200);
    // One depth is read per check. 200000 and 131073 each cause a 20 ms sleep, and 131072 lets the
    // packet through, so anything above 131072 waits.
    engine_.queue_depths({200000, 131073, 131072});
    ASSERT_EQ(__p2p_pack_h264_rtp_and_send(frame.data(), 204, 0), 0);
    EXPECT_EQ(engine_.sleeps(), (std::vector<unsigned>{20, 20}));
    ASSERT_EQ(sent(1).size(), 1u);

    MemEngine stopped;
    stopped.queue_depths({200000});
    // Clearing cmd during the sleep ends the wait, and the call returns 0 without sending.
    stopped.on_sleep([](unsigned) { slot().cmd = 0; });
    EXPECT_EQ(__p2p_pack_h264_rtp_and_send(frame.data(), 204, 0), 0);
    EXPECT_EQ(stopped.sleeps().size(), 1u);
    EXPECT_TRUE(stopped.records(1).empty());

    MemEngine failing;
    // The stopped case cleared cmd, so live video is switched on again before the failing check.
    slot().cmd = P2P_VIDEO;
    // A failing queue check is passed back as the pack call's result.
    failing.check_result(-1);
    EXPECT_EQ(__p2p_pack_h264_rtp_and_send(frame.data(), 204, 0), -1);
}

TEST_F(LiveSenderTest, RecordsAreWrittenWholeOrTheStreamEnds)
{
    slot().media.keyFrame = 1;
    const Bytes frame = annexb_unit(0x65, 3000);
    // The engine's failure: the frame can be offered again.
    engine_.script_sends({-1});
    EXPECT_EQ(__p2p_pack_h264_rtp_and_send(frame.data(), 3004, 0), -1);
    EXPECT_TRUE(engine_.records(1).empty());

    // The channel takes 700 bytes of the second packet and closes.
    MemEngine closing;
    // The first packet goes whole and the second is cut at 700 bytes. The torn record stays in the
    // engine, and the session is reported gone.
    closing.script_sends({MemEngine::kWhole, 700});
    EXPECT_EQ(__p2p_pack_h264_rtp_and_send(frame.data(), 3004, 0), P2P_SESSION_GONE);
    ASSERT_EQ(closing.records(1).size(), 2u);
    EXPECT_EQ(closing.records(1)[1].size(), 700u);
    // Nothing follows the torn record, on either channel.
    EXPECT_EQ(__p2p_pack_h264_rtp_and_send(frame.data(), 3004, 0), P2P_SESSION_GONE);
    const Bytes pcm(640, 1);
    EXPECT_EQ(__p2p_pack_g711_rtp_and_send(pcm.data(), 640, 133, 0), P2P_SESSION_GONE);
    EXPECT_EQ(closing.records(1).size(), 2u);
    EXPECT_TRUE(closing.records(2).empty());
}

} // namespace

} // namespace live_sender_test
