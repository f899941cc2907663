// The cloud-storage recorder with its thread over the real ring buffer and
// record store, the cloud's calls scripted: the start reply and key record,
// the slice length, a held slice PUT against the store order and uninit,
// events and the cloud's event triggers, and calls from many threads.
#include "base/time/uni_time.h"
#include "cloud_recorder_env.h"
#include "common/subprocess.h"
#include "common/thread_state.h"
#include "device_core/ws_db.h"
#include "log_capture.h"
#include "media/cloud_storage/cloud_storage_text.h"
#include "sd_test_app.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace cloud_storage_recorder_test
{

namespace
{

using cstest::FakeCloud;
using cstest::World;

constexpr uint64_t kStart = 1700000000000ULL; // 2023-11-14 22:13:20 UTC

// hashlib's MD5 of the bytes given in hex.
std::string py_md5(const std::string& hexBytes)
{
    int rc = 0;
    std::string out =
        ravu_test::run_command(std::string(RAVU_PYTHON) +
                                   " -c 'import hashlib,sys; print(hashlib.md5(bytes.fromhex(sys.argv[1]))"
                                   ".hexdigest())' " +
                                   hexBytes,
                               &rc);
    EXPECT_EQ(0, rc) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

std::string member(const std::string& json, const char* name)
{
    cJSON* j = cJSON_Parse(json.c_str());
    const cJSON* m = cJSON_GetObjectItem(j, name);
    std::string v =
        cJSON_IsString(m) ? m->valuestring : (cJSON_IsNumber(m) ? std::to_string(m->valueint) : "");
    cJSON_Delete(j);
    return v;
}

void store_key_record(const std::string& md5, INT_T md5Len, const std::string& key16)
{
    CHAR_T md5Buf[33] = {};
    std::snprintf(md5Buf, sizeof(md5Buf), "%s", md5.c_str());
    BYTE_T key[16] = {};
    std::memcpy(key, key16.data(), 16);
    INT_T keyLen = 16;
    const QZ_DB_RW_S f[] = {{"md5_value", VT_STRING, md5Buf, sizeof(md5Buf)},
                            {"md5_len", VT_INT, &md5Len, sizeof(md5Len)},
                            {"encrypt_key_value", VT_RAW, key, sizeof(key)},
                            {"encrypt_key_len", VT_INT, &keyLen, sizeof(keyLen)}};
    CHAR_T* out = nullptr;
    UINT_T len = 0;
    ASSERT_EQ(OPRT_OK, wd_utils_serialize(f, 4, &out, &len));
    ASSERT_EQ(OPRT_OK, wd_common_write("md5_encrypt_key", reinterpret_cast<BYTE_T*>(out), len));
    wd_utils_free_outbuf(out);
}

std::string stored_md5()
{
    BYTE_T* v = nullptr;
    UINT_T len = 0;
    if (wd_common_read("md5_encrypt_key", &v, &len) != OPRT_OK) {
        return "<none>";
    }
    const std::string text(reinterpret_cast<char*>(v), len);
    wd_common_free_data(v);
    return member(text, "md5_value");
}

int stored_slice()
{
    BYTE_T* v = nullptr;
    UINT_T len = 0;
    if (wd_common_read("storage_restriction", &v, &len) != OPRT_OK) {
        return -1;
    }
    const std::string text(reinterpret_cast<char*>(v), len);
    wd_common_free_data(v);
    const std::string s = member(text, "slice_duration");
    return s.empty() ? -1 : std::stoi(s);
}

void store_slice(int seconds)
{
    INT_T v = seconds;
    const QZ_DB_RW_S f = {"slice_duration", VT_INT, &v, sizeof(v)};
    CHAR_T* out = nullptr;
    UINT_T len = 0;
    ASSERT_EQ(OPRT_OK, wd_utils_serialize(&f, 1, &out, &len));
    ASSERT_EQ(OPRT_OK, wd_common_write("storage_restriction", reinterpret_cast<BYTE_T*>(out), len));
    wd_utils_free_outbuf(out);
}

// The fake application's snapshot and a recorder on the 720p description.
void init_with_snapshot(size_t snapshotBytes)
{
    {
        std::lock_guard<std::mutex> g(sdtest::app().lock);
        sdtest::app().snapshot.assign(snapshotBytes, 0x4a);
    }
    IPC_MEDIA_INFO_S m = cstest::media_720p();
    ASSERT_EQ(OPRT_OK, ravu_ipc_cloud_storage_init(&m, cstest::aes_table()));
}

TEST(CloudRecorderTest, StartReplyDecidesTheKeyAndItsRecord)
{
    const std::string k16 = "0123456789abcdef";
    const std::string k16hex = cstest::hex(reinterpret_cast<const BYTE_T*>(k16.data()), 16);
    struct Row {
        const char* name;
        bool storeRecord;
        INT_T storedMd5Len;
        std::vector<std::string> replies;
        bool started;
        std::string firstMd5;        // "" for the stored key's MD5
        std::string secondMd5HexKey; // key bytes (hex) of the second start, "" for none
    };
    const std::string stored = "storedKey0123456";
    const std::string storedHex = cstest::hex(reinterpret_cast<const BYTE_T*>(stored.data()), 16);
    const std::vector<Row> rows = {
        {"keep", false, 32, {R"({"needUpdate":0})"}, true, "0000", ""},
        {"update16",
         false,
         32,
         {R"({"needUpdate":1,"encryptKey":")" + k16 + "\"}", R"({"needUpdate":0})"},
         true,
         "0000",
         k16hex},
        {"short10",
         false,
         32,
         {R"({"needUpdate":1,"encryptKey":"0123456789"})", R"({"needUpdate":0})"},
         true,
         "0000",
         cstest::hex(reinterpret_cast<const BYTE_T*>("0123456789\0\0\0\0\0\0"), 16)},
        {"long65",
         false,
         32,
         {R"({"needUpdate":1,"encryptKey":")" + std::string(65, 'k') + "\"}"},
         false,
         "0000",
         ""},
        {"noNeedUpdate", false, 32, {"{}"}, false, "0000", ""},
        {"storedGood", true, 32, {R"({"needUpdate":0})"}, true, "", ""},
        {"storedLen31", true, 31, {R"({"needUpdate":0})"}, true, "0000", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        World w(kStart);
        FakeCloud f;
        f.startReplies = row.replies;
        if (row.storeRecord) {
            store_key_record(py_md5(storedHex), row.storedMd5Len, stored);
        }
        IPC_MEDIA_INFO_S m = cstest::media_720p();
        ASSERT_EQ(OPRT_OK, ravu_ipc_cloud_storage_init(&m, cstest::aes_table()));
        if (row.started) {
            ASSERT_TRUE(
                ravu_test::wait_until([] { return cloud_storage_status() == ClOUD_STORAGE_STATUS_START; }));
        } else {
            // Refused replies: the group is never open, the start is tried again.
            ASSERT_TRUE(ravu_test::wait_until([&] { return f.texts(0).size() >= 3; }));
            EXPECT_NE(ClOUD_STORAGE_STATUS_START, cloud_storage_status());
        }
        const auto starts = f.texts(0);
        ASSERT_FALSE(starts.empty());
        EXPECT_EQ(row.firstMd5.empty() ? py_md5(storedHex) : row.firstMd5, member(starts[0], "enKeyMd5"));
        if (!row.secondMd5HexKey.empty()) {
            ASSERT_EQ(2U, starts.size());
            const std::string md5 = py_md5(row.secondMd5HexKey);
            EXPECT_EQ(md5, member(starts[1], "enKeyMd5"));
            EXPECT_EQ(md5, stored_md5());
        } else if (row.started) {
            EXPECT_EQ(1U, starts.size());
        }
        // "payloadInfo" is JSON text of its own.
        cJSON* info = cJSON_Parse(member(starts[0], "payloadInfo").c_str());
        EXPECT_NE(nullptr, info) << starts[0];
        cJSON_Delete(info);
    }
}

TEST(CloudRecorderTest, SliceLengthFromRecordCloudOrGop)
{
    struct Row {
        int stored; // -1: no record
        OPERATE_RET restriction;
        UINT_T mtu;
        UINT_T gop;
        UINT_T fps;
        UINT_T expect;
        int expectStored;
    };
    const std::vector<Row> rows = {
        {3, OPRT_OK, 7, 50, 25, 3, 3},    {60, OPRT_OK, 7, 50, 25, 60, 60},  {2, OPRT_OK, 7, 50, 25, 7, 7},
        {-1, OPRT_OK, 2, 50, 25, 10, 10}, {-1, OPRT_OK, 61, 50, 25, 10, 10}, {-1, -1, 0, 125, 25, 10, -1},
        {-1, -1, 0, 175, 25, 14, -1},     {-1, -1, 0, 300, 25, 12, -1},      {-1, -1, 0, 50, 0, 10, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("stored " + std::to_string(row.stored) + " mtu " + std::to_string(row.mtu) + " gop " +
                     std::to_string(row.gop) + "/" + std::to_string(row.fps));
        World w(kStart);
        FakeCloud f;
        f.restrictionResult = row.restriction;
        f.mtu = row.mtu;
        if (row.stored >= 0) {
            store_slice(row.stored);
        }
        IPC_MEDIA_INFO_S m = cstest::media_720p();
        m.video_gop[0] = row.gop;
        m.video_fps[0] = row.fps;
        ASSERT_EQ(OPRT_OK, ravu_ipc_cloud_storage_init(&m, cstest::aes_table()));
        EXPECT_EQ(row.expect, cloud_storage_slice_duration());
        EXPECT_EQ(row.expectStored, stored_slice());
    }
}

// Group boundaries through the running recorder on the fake clock (an IDR
// each second, 3 s slices): the I-frame at group start + 1799 s stays, the
// one at + 1800 s closes the group and opens the next; local midnight in
// zone +01:00 changes the group once, the I-frames after it in that minute
// only close slices.
TEST(CloudRecorderTest, GroupChangesAtHalfHourAndLocalMidnight)
{
    constexpr long kMidnight = 1700002800; // 2023-11-15 00:00:00 at +01:00
    struct Row {
        const char* name;
        const char* zone;
        long group;        // the first I-frame's second, the first group's start
        size_t beforeJump; // frames fed before the clock jumps
        long jumpSec;      // how far it jumps
        size_t afterJump;  // frames fed after the jump
        long nextGroup;    // the second group's start
        long stopEnd;      // the first group's end: its last frame, already on that second
        std::vector<std::string> objects;
        size_t dayLines; // "new day start" lines
    };
    const long g = kStart / 1000;
    const long m = kMidnight - 5;
    const std::vector<Row> rows = {
        {"1800 s",
         "+00:00",
         g,
         75,
         1795,
         100,
         g + 1800,
         g + 1800,
         {std::to_string(g) + "_0000.media", std::to_string(g) + "_1798.media"},
         0},
        {"midnight at +01:00",
         "+01:00",
         m,
         250,
         0,
         0,
         kMidnight,
         kMidnight,
         {std::to_string(m) + "_0000.media", std::to_string(m) + "_0003.media",
          std::to_string(kMidnight) + "_0000.media"},
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        media_test::LogCapture log;
        ASSERT_EQ(OPRT_OK, uni_set_time_zone(row.zone));
        World w(static_cast<uint64_t>(row.group) * 1000);
        FakeCloud f;
        IPC_MEDIA_INFO_S info = cstest::media_720p();
        ASSERT_EQ(OPRT_OK, ravu_ipc_cloud_storage_init(&info, cstest::aes_table()));
        ASSERT_TRUE(
            ravu_test::wait_until([] { return cloud_storage_status() == ClOUD_STORAGE_STATUS_START; }));
        ASSERT_TRUE(w.feed(row.beforeJump));
        cstest::FakeTime::now += static_cast<uint64_t>(row.jumpSec) * 1000;
        ASSERT_TRUE(w.feed(row.afterJump));
        ASSERT_TRUE(ravu_test::wait_until([&] { return f.object_count() >= row.objects.size(); }));
        ravu_ipc_cloud_storage_uninit();

        const auto starts = f.texts(0);
        ASSERT_EQ(2U, starts.size());
        EXPECT_EQ(std::to_string(row.group), member(starts[0], "startTime"));
        EXPECT_EQ(std::to_string(row.nextGroup), member(starts[1], "startTime"));
        const auto stops = f.texts(1);
        ASSERT_EQ(1U, stops.size());
        EXPECT_EQ(std::to_string(row.group), member(stops[0], "startTime"));
        EXPECT_EQ(std::to_string(row.stopEnd), member(stops[0], "endTime"));
        std::vector<std::string> names;
        {
            std::lock_guard<std::mutex> lk(f.lock);
            for (const auto& o : f.objects) {
                names.push_back(o.first);
            }
        }
        EXPECT_EQ(row.objects, names);
        size_t dayLines = 0;
        const std::string text = media_test::LogCapture::text();
        for (size_t at = text.find("new day start"); at != std::string::npos;
             at = text.find("new day start", at + 1)) {
            ++dayLines;
        }
        EXPECT_EQ(row.dayLines, dayLines);
    }
    ASSERT_EQ(OPRT_OK, uni_set_time_zone("+00:00"));
}

// The configuration lock guards only the configuration: a slice PUT that
// hangs on a slow store must not hold up the cloud's store order, which runs
// on the MQTT task.
TEST(CloudRecorderTest, HeldSlicePutDoesNotHoldUpTheStoreOrder)
{
    World w(kStart);
    FakeCloud f;
    IPC_MEDIA_INFO_S m = cstest::media_720p();
    ASSERT_EQ(OPRT_OK, ravu_ipc_cloud_storage_init(&m, cstest::aes_table()));
    ASSERT_TRUE(ravu_test::wait_until([] { return cloud_storage_status() == ClOUD_STORAGE_STATUS_START; }));
    f.hold();
    auto held = [&] { return f.held(); };
    w.feed(250, true, held); // the first slice closes within 3 s plus a GOP
    ASSERT_TRUE(held());

    std::atomic<bool> done{false};
    std::thread order([&] {
        cloud_storage_order_change("store", "event");
        done = true;
    });
    EXPECT_TRUE(ravu_test::wait_until([&] { return done.load(); })) << "the store order waited for the PUT";
    EXPECT_TRUE(held());
    f.release();
    order.join();
    EXPECT_EQ(ClOUD_STORAGE_TYPE_CONTINUE,
              ravu_ipc_cloud_storage_get_store_mode()); // the fake keeps "alltime"
}

// Uninit ends the thread whether the encoder stalled or a PUT hangs (it
// returns once the PUT ends); init after uninit records again.
TEST(CloudRecorderTest, UninitEndsStalledOrHeldAndInitAgainRecords)
{
    World w(kStart);
    FakeCloud f;
    IPC_MEDIA_INFO_S m = cstest::media_720p();
    ASSERT_EQ(OPRT_OK, ravu_ipc_cloud_storage_init(&m, cstest::aes_table()));
    ASSERT_TRUE(ravu_test::wait_until([] { return cloud_storage_status() == ClOUD_STORAGE_STATUS_START; }));
    // No frame at all: the encoder stalled.
    EXPECT_EQ(OPRT_OK, ravu_ipc_cloud_storage_uninit());
    EXPECT_EQ(-1, ravu_ipc_cloud_storage_event_delete(1));

    ASSERT_EQ(OPRT_OK, ravu_ipc_cloud_storage_init(&m, cstest::aes_table()));
    ASSERT_TRUE(ravu_test::wait_until([&] { return f.texts(0).size() >= 2; }));
    f.hold();
    auto held = [&] { return f.held(); };
    w.feed(250, true, held);
    ASSERT_TRUE(held());
    std::atomic<bool> done{false};
    std::thread un([&] {
        ravu_ipc_cloud_storage_uninit();
        done = true;
    });
    EXPECT_FALSE(ravu_test::wait_until([&] { return done.load(); }, std::chrono::milliseconds(300)));
    f.release();
    EXPECT_TRUE(ravu_test::wait_until([&] { return done.load(); }));
    un.join();
    EXPECT_EQ(1U, f.object_count()); // the held slice, stored once released
}

// Uninit forgets the order: an init after it whose order fetch fails has
// none (it opens no group) and asks again an hour after the failure, as a
// first init does; and a clock set back behind that failure does not hold the
// retry up until it passes the failure again.
TEST(CloudRecorderTest, InitAfterUninitAsksForTheOrderAfresh)
{
    World w(kStart);
    FakeCloud f;
    auto calls = [&] {
        std::lock_guard<std::mutex> g(f.lock);
        return f.configCalls;
    };
    auto naps_after = [&](unsigned n) {
        const unsigned at = f.naps.load();
        return ravu_test::wait_until([&] { return f.naps.load() >= at + n; });
    };
    IPC_MEDIA_INFO_S m = cstest::media_720p();
    ASSERT_EQ(OPRT_OK, ravu_ipc_cloud_storage_init(&m, cstest::aes_table()));
    ASSERT_TRUE(ravu_test::wait_until([] { return cloud_storage_status() == ClOUD_STORAGE_STATUS_START; }));
    // Two hours on, the half-hourly refresh: the order's times lie there now.
    const int before = calls();
    cstest::FakeTime::now += 7200ULL * 1000;
    ASSERT_TRUE(ravu_test::wait_until([&] { return calls() > before; }));
    ASSERT_EQ(OPRT_OK, ravu_ipc_cloud_storage_uninit());

    // Back at the start, the cloud out of reach.
    cstest::FakeTime::now = kStart;
    {
        std::lock_guard<std::mutex> g(f.lock);
        f.configResult = -1;
    }
    const size_t starts = f.texts(0).size();
    ASSERT_EQ(OPRT_OK, ravu_ipc_cloud_storage_init(&m, cstest::aes_table()));
    EXPECT_EQ(ClOUD_STORAGE_TYPE_INVALID, ravu_ipc_cloud_storage_get_store_mode());
    ASSERT_TRUE(naps_after(3));
    EXPECT_EQ(starts, f.texts(0).size()) << "a group opened on the order before uninit";
    EXPECT_EQ(ClOUD_STORAGE_STATUS_INIT, cloud_storage_status());

    // The clock set back two hours, then an hour and a second on by it.
    cstest::FakeTime::now -= 7200ULL * 1000;
    ASSERT_TRUE(naps_after(2));
    {
        std::lock_guard<std::mutex> g(f.lock);
        f.configResult = OPRT_OK;
    }
    cstest::FakeTime::now += 1000ULL * (CLOUD_STORAGE_EXPIRE_RETRY + 1);
    EXPECT_TRUE(ravu_test::wait_until([&] { return f.texts(0).size() > starts; }))
        << "no retry an hour after the failed fetch";
    EXPECT_EQ(ClOUD_STORAGE_TYPE_CONTINUE, ravu_ipc_cloud_storage_get_store_mode());
}

namespace
{

// The fake cloud's calls with the recorder's own pause in place of the
// short naps: the thread's sleeps are the product's.
void with_the_recorders_own_pause()
{
    const CLOUD_STORAGE_IO_S io = {
        FakeCloud::get_config,  FakeCloud::get_restriction, FakeCloud::require_ca,
        FakeCloud::put,         FakeCloud::event_notify,    FakeCloud::notify_generic,
        FakeCloud::encrypt_pic, cstest::fake_now,           cloud_storage_default_io()->sleep_ms};
    cloud_storage_set_io(&io);
}

// Waits until the recorder's thread sleeps on a condition (its pause: no
// ring read or lock is waited on in these states).
bool asleep_in_its_pause(pid_t tid)
{
    return ravu_test::wait_until([&] {
        std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
        long nr = -1;
        return (f >> nr) && nr == SYS_futex && ravu_test::thread_sleeping(tid);
    });
}

} // namespace

// Without an order the thread sleeps until its next ask, an hour on, not a
// second at a time; an order from the cloud and the uninit wake it at once.
// (The recorder's own pause here, not the test's short naps.)
TEST(CloudRecorderTest, WithoutAnOrderTheThreadSleepsUntilAWake)
{
    World w(kStart);
    FakeCloud f;
    with_the_recorders_own_pause();
    {
        std::lock_guard<std::mutex> g(f.lock);
        f.configResult = -1;
    }
    IPC_MEDIA_INFO_S m = cstest::media_720p();
    ASSERT_EQ(OPRT_OK, ravu_ipc_cloud_storage_init(&m, cstest::aes_table()));
    EXPECT_EQ(ClOUD_STORAGE_TYPE_INVALID, ravu_ipc_cloud_storage_get_store_mode());
    // "cloud_storage" as the thread manager names it: ten characters.
    const pid_t tid = ravu_test::wait_thread_named("cloud_stor");
    ASSERT_NE(tid, 0);
    ASSERT_TRUE(asleep_in_its_pause(tid));
    const long sleeps = ravu_test::thread_sleeps(tid);
    // A window of two of the old one-second naps: not one pass.
    EXPECT_FALSE(ravu_test::wait_until([&] { return ravu_test::thread_sleeps(tid) != sleeps; },
                                       std::chrono::milliseconds(2500)))
        << "the thread without an order woke by itself";
    const size_t starts = f.texts(0).size();
    {
        std::lock_guard<std::mutex> g(f.lock);
        f.configResult = OPRT_OK;
    }
    cloud_storage_order_change("store", "alltime");
    EXPECT_TRUE(ravu_test::wait_until([&] { return f.texts(0).size() > starts; }))
        << "the order did not wake the thread";
    EXPECT_EQ(OPRT_OK, ravu_ipc_cloud_storage_uninit());
}

TEST(CloudRecorderTest, EventCallsAndEventMode)
{
    World w(kStart);
    FakeCloud f;
    f.storeMode = "event";
    IPC_MEDIA_INFO_S m = cstest::media_720p();
    ASSERT_EQ(OPRT_OK, ravu_ipc_cloud_storage_init(&m, cstest::aes_table()));
    EXPECT_EQ(ClOUD_STORAGE_TYPE_EVENT, ravu_ipc_cloud_storage_get_store_mode());
    EXPECT_EQ(OPRT_OK, ravu_ipc_cloud_storage_event_stop()); // nothing to stop

    std::string pic(4000, 'p');
    EXPECT_EQ(-2, ravu_ipc_cloud_storage_event_start(nullptr, 10, EVENT_TYPE_MOTION_DETECT));
    EXPECT_EQ(-2, ravu_ipc_cloud_storage_event_start(pic.data(), 102401, EVENT_TYPE_MOTION_DETECT));
    EXPECT_EQ(-2, ravu_ipc_cloud_storage_event_start(pic.data(), pic.size(), EVENT_TYPE_DEV_LINK));
    EXPECT_EQ(-1, ravu_ipc_cloud_storage_event_add(pic.data(), pic.size(), EVENT_TYPE_INVALID, 10));
    EXPECT_EQ(-1, ravu_ipc_cloud_storage_event_add(pic.data(), pic.size(), EVENT_TYPE_DEV_LINK, 10));

    // 3 s of frames before the event: the group reaches 2 s back into them.
    w.feed(75, false);
    EXPECT_EQ(0U, cloud_storage_buffer_held()); // no group open: no slice buffer
    const UINT_T eventTime = static_cast<UINT_T>(cstest::fake_now());
    ASSERT_EQ(OPRT_OK, ravu_ipc_cloud_storage_event_start(pic.data(), pic.size(), EVENT_TYPE_MOTION_DETECT));
    ASSERT_TRUE(w.feed(10));
    EXPECT_EQ(EVENT_ONGOING, ravu_ipc_cloud_storage_get_event_status(EVENT_TYPE_MOTION_DETECT));
    EXPECT_LT(500000U, cloud_storage_buffer_held()); // the group's slice and encryption buffers
    EXPECT_EQ(-2000, ravu_ipc_cloud_storage_event_start(pic.data(), pic.size(), EVENT_TYPE_MOTION_DETECT));
    const auto starts = f.texts(0);
    ASSERT_EQ(1U, starts.size());
    const UINT_T groupStart = static_cast<UINT_T>(std::stoul(member(starts[0], "startTime")));
    EXPECT_LE(groupStart, eventTime - 2);
    EXPECT_GE(groupStart, eventTime - 3);

    // Five more fill the six slots; a seventh is refused.
    std::vector<EVENT_ID> ids;
    for (int type = EVENT_TYPE_PASSBY; type < EVENT_TYPE_PASSBY + 5; ++type) {
        ids.push_back(ravu_ipc_cloud_storage_event_add(pic.data(), pic.size(),
                                                       static_cast<ClOUD_STORAGE_EVENT_TYPE_E>(type), 1));
        EXPECT_GT(ids.back(), 0);
    }
    EXPECT_EQ(-1, ravu_ipc_cloud_storage_event_add(pic.data(), pic.size(), EVENT_TYPE_FACE, 1));
    EXPECT_EQ(-2, ravu_ipc_cloud_storage_set_event_type(ids[0], EVENT_TYPE_RECORD_ONLY));
    EXPECT_EQ(-2, ravu_ipc_cloud_storage_set_event_type(9999, EVENT_TYPE_FACE));
    EXPECT_EQ(OPRT_OK, ravu_ipc_cloud_storage_set_event_type(ids[0], EVENT_TYPE_FACE));
    EXPECT_EQ(EVENT_INVALID, ravu_ipc_cloud_storage_get_event_status_by_id(-1));

    // Frames go on while the motion event is stopped; once every event has
    // ended the group closes.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        while (!stop.load()) {
            w.feed(1, true, [&] { return stop.load(); });
        }
    });
    EXPECT_EQ(OPRT_OK, ravu_ipc_cloud_storage_event_stop());
    EXPECT_TRUE(ravu_test::wait_until([&] { return !f.texts(1).empty(); }));
    stop = true;
    feeder.join();
    EXPECT_EQ(0U, cloud_storage_buffer_held()); // given back once the group closed
    const auto reports = f.texts(2);
    ASSERT_GE(reports.size(), 6U);
    bool motion = false;
    bool face = false;
    for (const auto& r : reports) {
        EXPECT_EQ("2", member(r, "v")) << r;
        motion =
            motion || (member(r, "eventType") == "0" && member(r, "startTime") == std::to_string(eventTime));
        face = face || member(r, "eventType") == "14";
    }
    EXPECT_TRUE(motion && face);
}

// The cloud's event triggers (307) and store orders (300), as the MQTT
// channel hands them on.
TEST(CloudRecorderTest, EventTriggersAndStoreOrders)
{
    World w(kStart);
    FakeCloud f;
    init_with_snapshot(3000);
    auto pictures = [&] {
        std::lock_guard<std::mutex> g(f.lock);
        size_t n = 0;
        for (const auto& o : f.objects) {
            n += o.first.find(".jpg") != std::string::npos ? 1 : 0;
        }
        return n;
    };
    const std::string ext = R"({"devId":"abc","rule":[1, 2]})";
    cloud_storage_event_trigger("record", 1801, ext.c_str());
    cloud_storage_event_trigger("record", 10, "{\"open\":");
    cloud_storage_event_trigger("record", 10, "{} trailing");
    cloud_storage_event_trigger("video", 10, ext.c_str());
    EXPECT_EQ(0U, pictures());
    EXPECT_EQ(EVENT_NONE, ravu_ipc_cloud_storage_get_event_status(EVENT_TYPE_DEV_LINK));

    cloud_storage_event_trigger("pic", 10, ext.c_str());
    EXPECT_EQ(EVENT_NONE, ravu_ipc_cloud_storage_get_event_status(EVENT_TYPE_DEV_LINK));
    {
        std::lock_guard<std::mutex> g(f.lock);
        ASSERT_EQ(1U, f.generic.size());
        EXPECT_EQ(std::string("\"ext\":") + R"({"devId":"abc","rule":[1,2]})", f.generic[0]);
    }
    EXPECT_EQ(0U, pictures());

    cloud_storage_event_trigger("pic_v", 10, ext.c_str());
    EXPECT_NE(EVENT_NONE, ravu_ipc_cloud_storage_get_event_status(EVENT_TYPE_DEV_LINK));
    EXPECT_EQ(1U, pictures());
    {
        std::lock_guard<std::mutex> g(f.lock);
        EXPECT_EQ(2U, f.generic.size());
        const std::string name = std::to_string(cstest::fake_now()) + ".jpg";
        bool found = false;
        for (const auto& o : f.objects) {
            found = found || (o.first == name && o.second.size() == 3004);
        }
        EXPECT_TRUE(found) << name;
    }
    // The device-link event is reported at its start with the source id as JSON.
    ASSERT_TRUE(ravu_test::wait_until([&] { return !f.texts(2).empty(); }));
    cJSON* report = cJSON_Parse(f.texts(2)[0].c_str());
    ASSERT_NE(nullptr, report);
    EXPECT_EQ(2, cJSON_GetObjectItem(report, "eventType")->valueint);
    CHAR_T* src = cJSON_PrintUnformatted(cJSON_GetObjectItem(report, "sourceId"));
    EXPECT_STREQ(R"({"devId":"abc","rule":[1,2]})", src);
    cJSON_free(src);
    cJSON_Delete(report);

    // Store orders: the same mode keeps going, another refreshes, anything
    // but "store" invalidates until the hourly retry.
    const int calls0 = f.configCalls;
    cloud_storage_order_change("store", "alltime");
    EXPECT_EQ(calls0, f.configCalls);
    cloud_storage_order_change("store", "event");
    EXPECT_EQ(calls0 + 1, f.configCalls);
    EXPECT_EQ(ClOUD_STORAGE_TYPE_CONTINUE, ravu_ipc_cloud_storage_get_store_mode());
    cloud_storage_order_change("delete", "alltime");
    EXPECT_EQ(ClOUD_STORAGE_TYPE_INVALID, ravu_ipc_cloud_storage_get_store_mode());
    EXPECT_EQ(-2000, ravu_ipc_cloud_storage_event_notify(1, EVENT_TYPE_MOTION_DETECT));
    {
        std::lock_guard<std::mutex> g(f.lock);
        f.configResult = -2002; // the order expired
    }
    cstest::FakeTime::now += 1000ULL * (CLOUD_STORAGE_EXPIRE_RETRY + 1);
    ASSERT_TRUE(ravu_test::wait_until([&] { return f.configCalls >= calls0 + 2; }));
    EXPECT_EQ(ClOUD_STORAGE_TYPE_INVALID, ravu_ipc_cloud_storage_get_store_mode());
    {
        std::lock_guard<std::mutex> g(f.lock);
        f.configResult = OPRT_OK;
    }
    cstest::FakeTime::now += 1000ULL * (CLOUD_STORAGE_EXPIRE_RETRY + 1);
    ASSERT_TRUE(ravu_test::wait_until(
        [&] { return ravu_ipc_cloud_storage_get_store_mode() == ClOUD_STORAGE_TYPE_CONTINUE; }));
}

// Event calls from two threads, store orders, triggers and pause/resume
// while the recorder runs (run under TSan too).
TEST(CloudStorageConcurrency, EventCallsOrdersAndPauseWhileRecording)
{
    World w(kStart);
    FakeCloud f;
    init_with_snapshot(2000);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        while (!stop.load()) {
            w.feed(1, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::string pic(1000, 'p');
    auto events = [&](ClOUD_STORAGE_EVENT_TYPE_E type) {
        for (int i = 0; i < 40; ++i) {
            const EVENT_ID id = ravu_ipc_cloud_storage_event_add(pic.data(), pic.size(), type, 1);
            ravu_ipc_cloud_storage_get_event_status_by_id(id);
            ravu_ipc_cloud_storage_set_event_type(id, EVENT_TYPE_FACE);
            ravu_ipc_cloud_storage_event_notify(id, type);
            ravu_ipc_cloud_storage_event_delete(id);
            ravu_ipc_cloud_storage_get_event_status(type);
        }
    };
    std::thread a(events, EVENT_TYPE_PASSBY);
    std::thread b(events, EVENT_TYPE_LINGER);
    std::thread mqtt([&] {
        for (int i = 0; i < 20; ++i) {
            cloud_storage_order_change("store", i % 2 == 0 ? "event" : "alltime");
            cloud_storage_event_trigger("pic_v", 2, "{\"n\":1}");
        }
    });
    std::thread app([&] {
        for (int i = 0; i < 50; ++i) {
            if (i % 2 == 0) {
                ravu_ipc_cloud_storage_pause();
            } else {
                ravu_ipc_cloud_storage_resume();
            }
            ravu_ipc_cloud_storage_set_pre_record_time(i % 3);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    a.join();
    b.join();
    mqtt.join();
    app.join();
    stop = true;
    feeder.join();
    EXPECT_EQ(OPRT_OK, ravu_ipc_cloud_storage_uninit());
    EXPECT_EQ(EVENT_INVALID, ravu_ipc_cloud_storage_get_event_status(EVENT_TYPE_PASSBY));
}

} // namespace

} // namespace cloud_storage_recorder_test
