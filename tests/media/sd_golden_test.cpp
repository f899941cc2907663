// An SD recording byte for byte against golden files made by the x86-64
// build: the writer records a fixed list of frames (their times are the
// frames' own, nothing random goes in) and the card tree it leaves (day
// folders, the event folder's name, ".info", ".durable" and the slices) must
// equal tests/golden/sd_recording/; the golden recording is read back by the
// slice reader, so a card one build recorded plays on the other.
#include "base/media_frame.h"
#include "base/time/uni_time.h"
#include "common/golden.h"
#include "common/temp_dir.h"
#include "media/ipc_media_info.h"
#include "media/stream_storage/ss_ctl.h"
#include "media/stream_storage/ss_durable_note.h"
#include "media/stream_storage/ss_layout.h"
#include "media/stream_storage/ss_log_seq.h"
#include "media/stream_storage/ss_slice_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace
{

constexpr UINT_T kStart = 1700000000;                  // 2023-11-14 22:13:20 UTC
constexpr UINT64_T kStartMs = UINT64_T{kStart} * 1000; // above 32 bits: both words count
constexpr UINT_T kFps = 5;
constexpr UINT_T kSeconds = 25; // slices 0, 10 and 20
constexpr const char* kEvent = "DCIM/2023/11/14/1700000000_0025";

struct Frame {
    UINT_T type;
    UINT64_T timestamp; // ms
    UINT64_T pts;       // us, with a high word set
    std::string data;
};

// One I-frame a second, P-frames of varying size between, each video frame
// followed by a 32-byte audio frame 7 ms later.
std::vector<Frame> frames()
{
    std::vector<Frame> out;
    for (UINT_T k = 0; k < kSeconds * kFps; ++k) {
        const bool key = k % kFps == 0;
        const UINT64_T ts = kStartMs + UINT64_T{k} * (1000 / kFps);
        std::string v = key ? std::string("\x00\x00\x00\x01\x65", 5) : std::string("\x00\x00\x00\x01\x41", 5);
        const size_t len = key ? 300 : 40 + (k * 37) % 120;
        for (size_t i = 0; v.size() < len; ++i) {
            v.push_back(static_cast<char>((k * 31 + i * 7) & 0xff));
        }
        const UINT64_T pts = 0x100000000ULL + UINT64_T{k} * 200000;
        out.push_back({key ? UINT_T{E_VIDEO_I_FRAME} : UINT_T{E_VIDEO_PB_FRAME}, ts, pts, v});
        std::string a(32, '\0');
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = static_cast<char>((k + i * 13) & 0xff);
        }
        out.push_back({E_AUDIO_FRAME, ts + 7, pts + 7000, a});
    }
    return out;
}

// The recorder's control block as its card monitor leaves it on a usable
// card, with a 4 KiB buffer so slices are written out in several pieces.
class SdGolden : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(card.path().empty());
        uni_set_time_zone("+00:00");
        ss_log_seq_init();
        STREAM_STORAGE_CTL_S& c = ss_ctl();
        std::lock_guard<std::mutex> g(c.lock);
        std::snprintf(c.mount_path, sizeof(c.mount_path), "%s", card.path().c_str());
        std::snprintf(c.base_path, sizeof(c.base_path), "%s/DCIM", card.path().c_str());
        ASSERT_EQ(ss_mkdirs(c.base_path), 0);
        c.media_buffer_size = 4096; // taken when the event opens
        c.media_buffer.clear();
        c.media_buffer_position = 0;
        c.media_setting = IPC_MEDIA_INFO_S{};
        c.media_setting.video_codec[0] = RAVU_CODEC_VIDEO_H264;
        c.slice_duration = 10;
        c.max_event_duration = 600;
        c.event_type = SS_EVENT_TYPE_MD;
        c.day_switched = false;
        c.slice_broken = false;
        c.event_dir[0] = '\0';
        c.media_file[0] = '\0';
        c.write_mode = SS_WRITE_MODE_ALL;
        c.status = E_STORAGE_START;
    }
    void TearDown() override
    {
        STREAM_STORAGE_CTL_S& c = ss_ctl();
        {
            std::lock_guard<std::mutex> g(c.lock);
            c.media_buffer.clear();
            c.media_buffer_position = 0;
            c.mount_path[0] = '\0';
            c.base_path[0] = '\0';
            c.event_dir[0] = '\0';
            c.media_file[0] = '\0';
            c.write_mode = SS_WRITE_MODE_NONE;
            c.event_type = SS_EVENT_TYPE_NONE;
            c.status = E_STORAGE_STOP;
        }
        ss_log_seq_free();
    }
    ravu_test::TempDir card{"/tmp/ravu_sdgold_"};
};

TEST_F(SdGolden, RecordingMatchesTheGoldenBytes)
{
    for (const Frame& f : frames()) {
        ASSERT_EQ(ss_put_frame(f.type, reinterpret_cast<const BYTE_T*>(f.data.data()),
                               static_cast<UINT_T>(f.data.size()), f.pts, f.timestamp),
                  0);
    }
    ss_close_event(kStart + kSeconds);
    ASSERT_TRUE(std::filesystem::is_directory(card.path() + "/" + kEvent));
    ravu_test::expect_golden_tree("sd_recording", card.path());
}

// The records of one slice as the slice reader gives them.
std::vector<Frame> read_slice(const std::string& path)
{
    std::vector<Frame> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) {
        return out;
    }
    std::fseek(f, 0, SEEK_END);
    const long len = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    STORAGE_FRAME_HEAD_S head{};
    std::vector<BYTE_T> buf(SS_MAX_RECORD_SIZE);
    while (ss_read_head(f, len, &head) == SS_REC_OK) {
        if (ss_read_data(f, &head, buf.data(), static_cast<UINT_T>(buf.size())) != SS_REC_OK) {
            ADD_FAILURE() << path << ": record data unreadable";
            break;
        }
        out.push_back({head.type, head.timestamp, head.pts,
                       std::string(reinterpret_cast<const char*>(buf.data()), head.size)});
    }
    EXPECT_EQ(std::ftell(f), len) << path << ": records do not end at the slice's end";
    std::fclose(f);
    return out;
}

TEST_F(SdGolden, GoldenRecordingReadsBack)
{
    namespace fs = std::filesystem;
    fs::copy(ravu_test::golden_path("sd_recording"), card.path(), fs::copy_options::recursive);
    const std::string event = card.path() + "/" + kEvent;

    CHAR_T day[SS_PATH_LEN];
    ss_day_dir_of((card.path() + "/DCIM").c_str(), kStart, day, sizeof(day));
    CHAR_T name[SS_EVENT_NAME_LEN + 1] = {};
    INT_T length = 0;
    ASSERT_EQ(ss_find_event(day, kStart, name, &length), 0);
    EXPECT_EQ(length, static_cast<INT_T>(kSeconds));
    EXPECT_EQ(ss_open_event_length(event.c_str(), kStart), static_cast<INT_T>(kSeconds));

    SS_EVENT_INFO_S info{};
    ss_info_read(event.c_str(), &info);
    EXPECT_EQ(info.type, UINT_T{SS_EVENT_TYPE_MD});
    EXPECT_EQ(info.version, 1u);
    EXPECT_EQ(info.codec, UINT_T{RAVU_CODEC_VIDEO_H264});

    UINT_T slice = 0;
    UINT_T noted = 0;
    ASSERT_EQ(ss_note_last(event.c_str(), &slice, &noted), 1);
    EXPECT_EQ(slice, 20u);
    EXPECT_EQ(noted, static_cast<UINT_T>(fs::file_size(event + "/0020.media")));

    // Every frame, in order, across the three slices; each slice opens on an I-frame.
    std::vector<Frame> read;
    for (const char* s : {"/0000.media", "/0010.media", "/0020.media"}) {
        const std::vector<Frame> part = read_slice(event + s);
        ASSERT_FALSE(part.empty()) << s;
        EXPECT_EQ(part.front().type, UINT_T{E_VIDEO_I_FRAME}) << s;
        read.insert(read.end(), part.begin(), part.end());
    }
    const std::vector<Frame> want = frames();
    ASSERT_EQ(read.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read[i].type, want[i].type);
        EXPECT_EQ(read[i].timestamp, want[i].timestamp);
        EXPECT_EQ(read[i].pts, want[i].pts);
        EXPECT_EQ(read[i].data, want[i].data);
    }

    // Playback from second 13 of the event starts on an I-frame at or before it.
    FILE* f = std::fopen((event + "/0010.media").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    long offset = -1;
    ASSERT_EQ(ss_seek_in_slice(f, kStart + 13, &offset), 0);
    STORAGE_FRAME_HEAD_S head{};
    ASSERT_EQ(ss_read_head(f, static_cast<long>(fs::file_size(event + "/0010.media")), &head), SS_REC_OK);
    std::fclose(f);
    EXPECT_EQ(head.type, UINT_T{E_VIDEO_I_FRAME});
    EXPECT_LE(head.timestamp / 1000, UINT64_T{kStart} + 13);
    EXPECT_GE(head.timestamp / 1000, UINT64_T{kStart} + 10);
}

} // namespace
