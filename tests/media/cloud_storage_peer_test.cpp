// The cloud-storage recorder against the local cloud in a namespace of its
// own: the storage order and the slice length from the API double, the group
// start answered with a new key, slices PUT over TLS to the "s3" store and
// judged by slice_tool (python3-cryptography), ffmpeg and ffprobe; the MD5
// the cloud was given checked by hashlib.
#include "cloud/storage_test_util.h"
#include "cloud_recorder_env.h"
#include "common/file_util.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "log_capture.h"
#include "sd_test_app.h"

#include "base/time/uni_time.h"
#include "cloud/api/ipc_cloud_calls.h"
#include "media/notify/ravu_ipc_notify.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{

using cstest::World;

constexpr const char* kKeyText = "0123456789abcdef";

std::string py(const std::string& code, const std::string& arg)
{
    int rc = 0;
    std::string out =
        ravu_test::run_command(std::string(RAVU_PYTHON) + " -c '" + code + "' " + arg + " 2>&1", &rc);
    EXPECT_EQ(0, rc) << out;
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// The JSON bodies the API double received for one API, in order.
std::vector<std::string> api_bodies(storagetest::StorageCloud& cloud, const std::string& api)
{
    std::vector<std::string> out;
    for (const auto& e : cloud.sim().journal(0)) {
        apitest::Json n(cJSON_Parse(e.notes.c_str()));
        const cJSON* a = cJSON_GetObjectItem(n.get(), "api");
        if (a != nullptr && apitest::text_of(a, "a") == api) {
            const cJSON* b = cJSON_GetObjectItem(a, "body");
            CHAR_T* t = cJSON_PrintUnformatted(b);
            out.emplace_back(t != nullptr ? t : "");
            cJSON_free(t);
        }
    }
    return out;
}

// The stored slices: name -> body.
std::map<std::string, std::string> slices(storagetest::StorageCloud& cloud)
{
    std::map<std::string, std::string> out;
    apitest::Json o(cJSON_Parse(cloud.sim().ctl("GET", "/ctl/storage/objects", "").c_str()));
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, o.get())
    {
        const std::string key = e->string;
        const std::string prefix = std::string(storagetest::kS3Host) + "/media/";
        if (key.rfind(prefix, 0) == 0 && key.size() > 6 && key.substr(key.size() - 6) == ".media") {
            out[key.substr(prefix.size())] = cloudtest::CloudSim::unbase64(apitest::text_of(e, "b64"));
        }
    }
    return out;
}

// Judges each stored slice alone (decrypts, starts at an I-frame, decodes)
// and finds its video in the fed stream after the one before; the number of
// gaps between them, -1 when one is not the fed stream in order.
int gaps_in_fed_stream(const std::map<std::string, std::string>& stored, const World& w)
{
    size_t at = 0;
    int gaps = 0;
    for (const auto& [name, body] : stored) {
        const cstest::Judged j =
            cstest::judge_slices({{name, body}}, reinterpret_cast<const BYTE_T*>(kKeyText));
        EXPECT_TRUE(j.error.empty()) << name << ": " << j.error;
        EXPECT_EQ(std::vector<int>{E_VIDEO_I_FRAME}, j.firstVideo) << name;
        EXPECT_TRUE(j.decodes) << name;
        const size_t pos = w.video().find(j.video, at);
        if (!j.error.empty() || pos == std::string::npos) {
            ADD_FAILURE() << name << " is not the fed stream in order";
            return -1;
        }
        gaps += pos != at ? 1 : 0;
        at = pos + j.video.size();
    }
    return gaps;
}

// The local cloud's state for the store-fault rows: continuous recording in
// 3 s slices under the new key, with the store's PUT faults (a JSON list).
std::string keyed_state(const std::string& putFaults)
{
    return R"({"answer_set":{"mode":"alltime"},"restriction":{"storage":{"mtu":3}},)"
           R"("start_script":[{"needUpdate":1,"encryptKey":")" +
           std::string(kKeyText) + R"("},{"needUpdate":0}],"put_faults":)" + putFaults + "}";
}

// The stored objects come whole, every body with them: a wait on them looks
// every 100 ms, not at wait_until's 1 ms, which kept the double busy.
constexpr std::chrono::milliseconds kObjectsPoll{100};

uint64_t real_now_ms()
{
    return static_cast<uint64_t>(std::time(nullptr)) * 1000;
}

// The recorder on the local cloud: the device's clock as the store expects
// it (the frames' clock starts there too), the test CA in the record store's
// own device root, the cloud's calls with the fake clock.
void start_recorder()
{
    ravu_test::write_file(std::string(std::getenv("DEVICE_ROOT")) + "/ca.pem",
                          ravu_test::read_file(cloudtest::Pki::get().dir() + "/ca.pem"));
    ASSERT_EQ(OPRT_OK, uni_time_set_posix(static_cast<TIME_T>(cstest::FakeTime::now.load() / 1000), 1));
    CLOUD_STORAGE_IO_S io = *cloud_storage_default_io();
    io.now = cstest::fake_now;
    io.sleep_ms = cstest::short_sleep;
    cloud_storage_set_io(&io);
    IPC_MEDIA_INFO_S m = cstest::media_720p();
    ASSERT_EQ(OPRT_OK, ravu_ipc_cloud_storage_init(&m, cstest::aes_table()));
}

TEST(CloudStoragePeer, ContinuousSlicesReachTheStoreAndDecryptUnderTheNewKey)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    media_test::LogCapture log;
    storagetest::StorageCloud cloud;
    cloud.state(std::string(R"({"answer_set":{"mode":"alltime"},"restriction":{"storage":{"mtu":3}},)") +
                R"("start_script":[{"needUpdate":1,"encryptKey":")" + kKeyText + R"("}]})");
    World w(real_now_ms());
    start_recorder();
    EXPECT_EQ(ClOUD_STORAGE_TYPE_CONTINUE, ravu_ipc_cloud_storage_get_store_mode());
    EXPECT_EQ(3U, cloud_storage_slice_duration());
    ASSERT_TRUE(ravu_test::wait_until([] { return cloud_storage_status() == ClOUD_STORAGE_STATUS_START; }));

    // The key update: a second start with the new key's MD5.
    const auto starts = api_bodies(cloud, "ravu.device.ipc.media.storage.notify.upload.start");
    ASSERT_EQ(2U, starts.size());
    apitest::Json first(cJSON_Parse(starts[0].c_str()));
    apitest::Json second(cJSON_Parse(starts[1].c_str()));
    EXPECT_EQ("0000", apitest::text_of(first.get(), "enKeyMd5"));
    EXPECT_EQ(py("import hashlib,sys; print(hashlib.md5(sys.argv[1].encode()).hexdigest())", kKeyText),
              apitest::text_of(second.get(), "enKeyMd5"));
    EXPECT_EQ(3, cJSON_GetObjectItem(second.get(), "mtu")->valueint);
    apitest::Json info(cJSON_Parse(apitest::text_of(second.get(), "payloadInfo").c_str()));
    ASSERT_NE(nullptr, info.get());
    EXPECT_EQ(1280, cJSON_GetObjectItem(info.get(), "vWide")->valueint);
    const long group = static_cast<long>(cJSON_GetObjectItem(second.get(), "startTime")->valuedouble);

    // 10 s of frames; slices close at the first I-frame 3 s after their start.
    ASSERT_TRUE(w.feed(250));
    ASSERT_TRUE(ravu_test::wait_until([&] { return slices(cloud).size() >= 3; }, std::chrono::seconds(30),
                                      kObjectsPoll));
    ravu_ipc_cloud_storage_uninit();
    const auto stored = slices(cloud);
    ASSERT_GE(stored.size(), 3U);
    auto it = stored.begin();
    EXPECT_EQ(std::to_string(group) + "_0000.media", (it++)->first);
    EXPECT_EQ(std::to_string(group) + "_0003.media", (it++)->first);
    EXPECT_EQ(std::to_string(group) + "_0006.media", (it++)->first);
    for (const auto& v : cloud.verdicts()) {
        EXPECT_EQ("ok", v);
    }

    const cstest::Judged j =
        cstest::judge_slices({stored.begin(), stored.end()}, reinterpret_cast<const BYTE_T*>(kKeyText));
    ASSERT_TRUE(j.error.empty()) << j.error;
    EXPECT_EQ(std::vector<int>(stored.size(), E_VIDEO_I_FRAME), j.firstVideo);
    // What is stored is what was fed, from the first frame on, none twice or
    // skipped (the rest was still in the open slice at uninit).
    ASSERT_GT(j.video.size(), 0U);
    EXPECT_TRUE(w.video().compare(0, j.video.size(), j.video) == 0)
        << "the stored video is not the fed stream";
    EXPECT_TRUE(w.audio().compare(0, j.audio.size(), j.audio) == 0)
        << "the stored audio is not the fed stream";
    EXPECT_TRUE(j.decodes);
    EXPECT_EQ(j.videoRecords, j.probedFrames);
    EXPECT_EQ(0U, j.audioAhead);
    // The key went through the log's reach (start reply, record) and never into it.
    ASSERT_TRUE(media_test::LogCapture::has("encrypt key updated"));
    EXPECT_FALSE(media_test::LogCapture::has(kKeyText));
    EXPECT_FALSE(media_test::LogCapture::has("s3-secret-key"));
}

// The cloud withdraws the continuous order, or turns it to events with none
// due: the open group's rest reaches the store and its stop is reported,
// ending at the last frame fed; all that was fed is stored, in order.
TEST(CloudStoragePeer, OrderEndClosesTheOpenGroup)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    struct Row {
        const char* name;
        const char* action;
        const char* mode;
        const char* line;
    };
    const std::vector<Row> rows = {
        {"withdrawn", "abort", "max", "no cloud storage order, stop uploading"},
        {"turned to events", "store", "event", "no event exist now, stop uploading"},
    };
    storagetest::StorageCloud cloud;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        media_test::LogCapture log;
        cloud.fresh();
        cloud.state(keyed_state("[]"));
        World w(real_now_ms());
        start_recorder();
        ASSERT_TRUE(
            ravu_test::wait_until([] { return cloud_storage_status() == ClOUD_STORAGE_STATUS_START; }));
        // 5 s: one slice closes at the I-frame of second 4, the next stays open.
        ASSERT_TRUE(w.feed(125));
        ASSERT_TRUE(ravu_test::wait_until([&] { return slices(cloud).size() >= 1; }, ravu_test::kHungRunLimit,
                                          kObjectsPoll));
        const long lastFrame = static_cast<long>(cstest::fake_now());
        cloud.state(std::string(R"({"answer_set":{"mode":")") + row.mode + "\"}}");
        cloud_storage_order_change(row.action, row.mode);
        const char* stopApi = "ravu.device.ipc.media.storage.notify.upload.stop";
        EXPECT_TRUE(ravu_test::wait_until([&] { return !api_bodies(cloud, stopApi).empty(); },
                                          ravu_test::kHungRunLimit, kObjectsPoll))
            << "no group stop";
        EXPECT_TRUE(ravu_test::wait_until([] { return cloud_storage_buffer_held() == 0; }));
        EXPECT_EQ(ClOUD_STORAGE_STATUS_STOP, cloud_storage_status());
        ravu_ipc_cloud_storage_uninit();

        EXPECT_TRUE(media_test::LogCapture::has(row.line));
        const auto starts = api_bodies(cloud, "ravu.device.ipc.media.storage.notify.upload.start");
        const auto stops = api_bodies(cloud, stopApi);
        ASSERT_EQ(2U, starts.size()); // the key update's two
        ASSERT_EQ(1U, stops.size());
        apitest::Json start(cJSON_Parse(starts[1].c_str()));
        apitest::Json stop(cJSON_Parse(stops[0].c_str()));
        const long group = static_cast<long>(cJSON_GetObjectItem(start.get(), "startTime")->valuedouble);
        EXPECT_EQ(group, static_cast<long>(cJSON_GetObjectItem(stop.get(), "startTime")->valuedouble));
        EXPECT_EQ(lastFrame, static_cast<long>(cJSON_GetObjectItem(stop.get(), "endTime")->valuedouble));

        const auto stored = slices(cloud);
        ASSERT_EQ(2U, stored.size());
        EXPECT_EQ(1U, stored.count(std::to_string(group) + "_0000.media"));
        const cstest::Judged j =
            cstest::judge_slices({stored.begin(), stored.end()}, reinterpret_cast<const BYTE_T*>(kKeyText));
        ASSERT_TRUE(j.error.empty()) << j.error;
        EXPECT_EQ(std::vector<int>(stored.size(), E_VIDEO_I_FRAME), j.firstVideo);
        EXPECT_TRUE(j.decodes);
        EXPECT_TRUE(j.video == w.video()) << "not all that was fed reached the store";
        EXPECT_TRUE(j.audio == w.audio()) << "not all that was fed reached the store";
        EXPECT_EQ(0U, j.audioAhead);
    }
}

// A "record" trigger from the cloud: the application's picture goes to the
// store as "<start>.jpg" under the cloud's picture key, and python3-cryptography
// opens it back to the very picture (64-byte head: version, IV, size).
TEST(CloudStoragePeer, RecordTriggerPictureDecryptsFromTheStore)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    media_test::LogCapture log;
    storagetest::StorageCloud cloud;
    cloud.state(R"({"answer_set":{"mode":"alltime"},"restriction":{"storage":{"mtu":3}}})");
    std::string picture(30011, '\0');
    for (size_t i = 0; i < picture.size(); ++i) {
        picture[i] = static_cast<char>(i * 13 + 5);
    }
    {
        std::lock_guard<std::mutex> g(sdtest::app().lock);
        sdtest::app().snapshot.assign(picture.begin(), picture.end());
    }
    World w(real_now_ms());
    start_recorder();
    const UINT_T before = static_cast<UINT_T>(cstest::fake_now());
    cloud_storage_event_trigger("record", 10, R"({"devId":"door1","dps":{"1":true}})");
    const UINT_T after = static_cast<UINT_T>(cstest::fake_now());
    std::string name;
    std::string body;
    apitest::Json o(cJSON_Parse(cloud.sim().ctl("GET", "/ctl/storage/objects", "").c_str()));
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, o.get())
    {
        const std::string key = e->string;
        if (key.size() > 4 && key.substr(key.size() - 4) == ".jpg") {
            name = key;
            body = cloudtest::CloudSim::unbase64(apitest::text_of(e, "b64"));
        }
    }
    ASSERT_FALSE(name.empty()) << "no picture stored";
    const std::string prefix = std::string(storagetest::kS3Host) + "/media/";
    ASSERT_EQ(0U, name.rfind(prefix, 0)) << name;
    const UINT_T start = static_cast<UINT_T>(std::stoul(name.substr(prefix.size())));
    EXPECT_TRUE(start >= before && start <= after) << name;

    ravu_test::TempDir dir("/tmp/ravu_cspic_");
    ravu_test::write_file(dir.path() + "/pic.enc", body);
    ravu_test::write_file(dir.path() + "/pic.plain", picture);
    const std::string out =
        py("import struct,sys\n"
           "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
           "from cryptography.hazmat.primitives import padding\n"
           "blob = open(sys.argv[1], \"rb\").read()\n"
           "version, iv, size = struct.unpack(\"<I16sI\", blob[:24])\n"
           "d = Cipher(algorithms.AES(b\"picKey0123456789\"), modes.CBC(iv)).decryptor()\n"
           "u = padding.PKCS7(128).unpadder()\n"
           "plain = u.update(d.update(blob[64:]) + d.finalize()) + u.finalize()\n"
           "ok = version == 1 and size == len(plain) and plain == open(sys.argv[2], \"rb\").read()\n"
           "print(\"same picture\" if ok else \"differs %d %d\" % (version, size))",
           dir.path() + "/pic.enc " + dir.path() + "/pic.plain");
    EXPECT_EQ("same picture", out);
    for (const auto& v : cloud.verdicts()) {
        EXPECT_EQ("ok", v);
    }
    EXPECT_FALSE(media_test::LogCapture::has("picKey0123456789"));
}

// The group stop and the event report against the API double: the JSON
// arrives as sent; a scripted error code or an answer that never comes is a
// failure the caller sees, returned without a hang.
TEST(CloudStoragePeer, StopAndReportCallsSeeScriptedErrorsAndNoReply)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    storagetest::StorageCloud cloud;
    struct Row {
        const char* name;
        INT_T kind; // 1 group stop, 2 event report
        const char* api;
        const char* fault; // "" for none
        bool ok;
    };
    const char* stop = "ravu.device.ipc.media.storage.notify.upload.stop";
    const char* report = "ravu.device.ipc.media.storage.report.event";
    const std::vector<Row> rows = {
        {"stop answered", 1, stop, "", true},
        {"stop error code", 1, stop, R"("kind":"error","errorCode":"ORDER_EXPIRED")", false},
        {"stop no reply", 1, stop, R"("faults":{"cut_after":0,"reset":true})", false},
        {"report answered", 2, report, "", true},
        {"report error code", 2, report, R"("kind":"error","errorCode":"SYSTEM_ERROR")", false},
        {"report no reply", 2, report, R"("faults":{"cut_after":0,"reset":true})", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        cloud.fresh();
        if (*row.fault != '\0') {
            cloud.api_fault(std::string(R"({"api":")") + row.api + "\"," + row.fault + "}");
        }
        const std::string text = row.kind == 1 ? R"({"startTime":1700000000,"endTime":1700000600})"
                                               : R"({"v":2,"startTime":1700000000,"endTime":1700000010,)"
                                                 R"("eventType":1})";
        cJSON* reply = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        const OPERATE_RET rc = httpc_ipc_cloud_storage_event_notify(row.kind, text.c_str(), &reply);
        cJSON_Delete(reply);
        EXPECT_EQ(row.ok, rc == OPRT_OK) << rc;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        const auto bodies = api_bodies(cloud, row.api);
        ASSERT_EQ(1U, bodies.size());
        apitest::Json sent(cJSON_Parse(bodies[0].c_str()));
        apitest::Json want(cJSON_Parse(text.c_str()));
        cJSON_DeleteItemFromObject(sent.get(), "t"); // the call's own time stamp
        EXPECT_TRUE(cJSON_Compare(want.get(), sent.get(), TRUE)) << bodies[0];
    }
}

// A failing or slow store: each failed PUT (500, 403, a reset connection, a
// cut answer) loses that slice only and recording goes on; a PUT answered
// 3 s late loses nothing. What is stored is the fed stream in order with
// exactly one gap per failed PUT.
TEST(CloudStorageSlow, FailedPutsLoseOnlyTheirSlices)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    storagetest::StorageCloud cloud;
    cloud.state(keyed_state(R"([{"seq":2,"status":500},{"seq":3,"delay_ms":3000},{"seq":4,"status":403},)"
                            R"({"seq":6,"reset":true,"cut_after":0},{"seq":8,"cut_after":12}])"));
    World w(real_now_ms());
    start_recorder();
    ASSERT_TRUE(ravu_test::wait_until([] { return cloud_storage_status() == ClOUD_STORAGE_STATUS_START; }));
    ASSERT_TRUE(w.feed(30 * 25));
    ASSERT_TRUE(ravu_test::wait_until([&] { return slices(cloud).size() >= 5; }, std::chrono::seconds(60),
                                      kObjectsPoll));
    ravu_ipc_cloud_storage_uninit();
    const auto stored = slices(cloud);
    EXPECT_EQ(4, gaps_in_fed_stream(stored, w)) << stored.size() << " slices stored";
}

// The store's PUT notes: arrival and answer time, in journal order. A look
// fetches only the journal entries after those already seen, and at most
// every 20 ms: the journal holds every request's body, and fetching it whole
// at each 1 ms turn of a feed's wait kept the double too busy to answer the
// PUTs themselves (under load the first PUT outlived the read time-out, and
// the growing journal slowed the feed past the run's time-out).
struct PutNote {
    double arrived = 0;
    double answered = 0;
};
class PutNotes
{
public:
    explicit PutNotes(storagetest::StorageCloud& cloud) : cloud_(cloud) {}
    const std::vector<PutNote>& operator()()
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - looked_ < std::chrono::milliseconds(20)) {
            return notes_;
        }
        looked_ = now;
        for (const auto& e : cloud_.sim().journal(since_)) {
            since_ = e.seq;
            apitest::Json n(cJSON_Parse(e.notes.c_str()));
            const cJSON* s = cJSON_GetObjectItem(n.get(), "storage");
            if (e.method == "PUT" && s != nullptr) {
                notes_.push_back({cJSON_GetObjectItem(s, "arrived")->valuedouble,
                                  cJSON_GetObjectItem(s, "answered")->valuedouble});
            }
        }
        return notes_;
    }

private:
    storagetest::StorageCloud& cloud_;
    int since_ = 0;
    std::vector<PutNote> notes_;
    std::chrono::steady_clock::time_point looked_{};
};

int gate_waiting(storagetest::StorageCloud& cloud)
{
    apitest::Json g(cJSON_Parse(cloud.sim().ctl("GET", "/ctl/storage/gate", "").c_str()));
    const cJSON* w = cJSON_GetObjectItem(g.get(), "waiting");
    return cJSON_IsNumber(w) ? w->valueint : -1;
}

// A store that keeps the answer past the client's read time-out, then one
// that keeps every answer until released: the held slice fails alone and
// recording goes on from where it was; while a PUT waits at the gate the
// cloud's store order still completes, and uninit returns once the PUT ends.
TEST(CloudStorageSlow, HeldPutsHoldNeitherTheStoreOrderNorUninit)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    media_test::LogCapture log;
    storagetest::StorageCloud cloud;
    PutNotes put_notes(cloud);
    cloud.state(keyed_state(R"([{"seq":2,"hold_ms":15000}])"));
    World w(real_now_ms());
    w.waitLimit = std::chrono::seconds(30); // the recorder waits out the held PUT
    start_recorder();
    ASSERT_TRUE(ravu_test::wait_until([] { return cloud_storage_status() == ClOUD_STORAGE_STATUS_START; }));
    ASSERT_TRUE(w.feed(15 * 25));
    ASSERT_TRUE(ravu_test::wait_until([&] { return put_notes().size() >= 4; }, std::chrono::seconds(60)));

    // The held PUT: answered 15 s after it came, given up by the client before.
    const auto puts = put_notes();
    EXPECT_GE(puts[1].answered - puts[1].arrived, 14.9);
    EXPECT_LT(puts[1].answered - puts[1].arrived, 15.5);
    EXPECT_GE(puts[2].arrived, puts[1].arrived + 9.0) << "the recorder did not wait for the held PUT";
    EXPECT_LT(puts[2].arrived, puts[1].answered) << "the client did not give up at its read time-out";
    EXPECT_TRUE(media_test::LogCapture::has("fail to upload slice"));
    EXPECT_EQ(ClOUD_STORAGE_STATUS_START, cloud_storage_status());

    // The gate closed: the next slice waits at the store.
    cloud.sim().ctl("POST", "/ctl/storage/gate", R"({"hold":true})");
    w.feed(10 * 25, true, [&] { return gate_waiting(cloud) >= 1; });
    ASSERT_EQ(1, gate_waiting(cloud));
    std::atomic<bool> ordered{false};
    std::thread order([&] {
        cloud_storage_order_change("store", "event");
        ordered = true;
    });
    EXPECT_TRUE(ravu_test::wait_until([&] { return ordered.load(); }))
        << "the store order waited for the PUT";
    order.join();
    EXPECT_TRUE(media_test::LogCapture::has("order change done"));
    EXPECT_EQ(1, gate_waiting(cloud));
    std::atomic<bool> done{false};
    std::thread un([&] {
        ravu_ipc_cloud_storage_uninit();
        done = true;
    });
    EXPECT_FALSE(ravu_test::wait_until([&] { return done.load(); }, std::chrono::milliseconds(300)));
    cloud.sim().ctl("POST", "/ctl/storage/gate", R"({"hold":false})");
    EXPECT_TRUE(ravu_test::wait_until([&] { return done.load(); }));
    un.join();

    // Every PUT's slice is stored (the double kept the held one before
    // holding its answer, the gated one on release), the fed stream unbroken.
    const auto stored = slices(cloud);
    EXPECT_EQ(put_notes().size(), stored.size()) << "the gated slice was not stored on release";
    EXPECT_EQ(0, gaps_in_fed_stream(stored, w));
}

// A PUT held past the read time-out while the encoder keeps going: the
// reader falls behind, so recording starts a new group at the head. What
// is lost lies between the held slice and the new group's first I-frame;
// everything before and after it is stored in order.
TEST(CloudStorageSlow, ReaderBehindAHeldPutStartsANewGroupAtTheHead)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    storagetest::StorageCloud cloud;
    PutNotes put_notes(cloud);
    cloud.state(keyed_state(R"([{"seq":2,"hold_ms":15000}])"));
    World w(real_now_ms());
    start_recorder();
    ASSERT_TRUE(ravu_test::wait_until([] { return cloud_storage_status() == ClOUD_STORAGE_STATUS_START; }));
    w.feed(20 * 25, true, [&] { return put_notes().size() >= 2; });
    ASSERT_EQ(2U, put_notes().size());
    ASSERT_TRUE(w.feed(30 * 25, false)); // the recorder waits on the held PUT meanwhile
    ASSERT_TRUE(w.feed_to_gop_start());
    w.waitLimit = std::chrono::seconds(30);
    ASSERT_TRUE(w.feed(10 * 25));
    ASSERT_TRUE(ravu_test::wait_until([&] { return slices(cloud).size() >= 4; }, std::chrono::seconds(30),
                                      kObjectsPoll));
    ravu_ipc_cloud_storage_uninit();

    const auto starts = api_bodies(cloud, "ravu.device.ipc.media.storage.notify.upload.start");
    ASSERT_GE(starts.size(), 3U); // the key update's two, then the group at the head
    apitest::Json first(cJSON_Parse(starts[1].c_str()));
    apitest::Json next(cJSON_Parse(starts[2].c_str()));
    const long firstGroup = static_cast<long>(cJSON_GetObjectItem(first.get(), "startTime")->valuedouble);
    const long nextGroup = static_cast<long>(cJSON_GetObjectItem(next.get(), "startTime")->valuedouble);
    EXPECT_GT(nextGroup, firstGroup);
    const auto stored = slices(cloud);
    EXPECT_EQ(1, gaps_in_fed_stream(stored, w));
    // The stored stream breaks exactly where the new group begins.
    size_t inFirst = 0;
    for (const auto& [name, body] : stored) {
        inFirst += name.rfind(std::to_string(firstGroup) + "_", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(2U, inFirst);
    EXPECT_EQ(1U, stored.count(std::to_string(nextGroup) + "_0000.media"));
}

} // namespace
