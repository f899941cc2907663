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

#include "base/time/uni_time.h"
#include "cloud/api/ipc_cloud_calls.h"
#include "media/notify/ravu_ipc_notify.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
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
    ASSERT_TRUE(ravu_test::wait_until([] { return cloud_storage_status() == ClOUD_STORAGE_STATUS_START; },
                                      std::chrono::seconds(30)));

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
    ASSERT_TRUE(ravu_test::wait_until([&] { return slices(cloud).size() >= 3; }, std::chrono::seconds(30)));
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
    // The key went through the log's reach (start reply, record) and never into it.
    ASSERT_TRUE(media_test::LogCapture::has("encrypt key updated"));
    EXPECT_FALSE(media_test::LogCapture::has(kKeyText));
    EXPECT_FALSE(media_test::LogCapture::has("s3-secret-key"));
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
    cloud.state(R"({"answer_set":{"mode":"alltime"},"restriction":{"storage":{"mtu":3}},)"
                R"("start_script":[{"needUpdate":1,"encryptKey":")" +
                std::string(kKeyText) +
                R"("},{"needUpdate":0}],"put_faults":[)"
                R"({"seq":2,"status":500},{"seq":3,"delay_ms":3000},{"seq":4,"status":403},)"
                R"({"seq":6,"reset":true,"cut_after":0},{"seq":8,"cut_after":12}]})");
    World w(real_now_ms());
    start_recorder();
    ASSERT_TRUE(ravu_test::wait_until([] { return cloud_storage_status() == ClOUD_STORAGE_STATUS_START; },
                                      std::chrono::seconds(30)));
    ASSERT_TRUE(w.feed(30 * 25));
    ASSERT_TRUE(ravu_test::wait_until([&] { return slices(cloud).size() >= 5; }, std::chrono::seconds(60)));
    ravu_ipc_cloud_storage_uninit();
    const auto stored = slices(cloud);
    size_t at = 0;
    int gaps = 0;
    for (const auto& [name, body] : stored) {
        const cstest::Judged j =
            cstest::judge_slices({{name, body}}, reinterpret_cast<const BYTE_T*>(kKeyText));
        ASSERT_TRUE(j.error.empty()) << name << ": " << j.error;
        EXPECT_EQ(std::vector<int>{E_VIDEO_I_FRAME}, j.firstVideo) << name;
        EXPECT_TRUE(j.decodes) << name;
        const size_t pos = w.video().find(j.video, at);
        ASSERT_NE(std::string::npos, pos) << name << " is not the fed stream in order";
        gaps += pos != at ? 1 : 0;
        at = pos + j.video.size();
    }
    EXPECT_EQ(4, gaps) << stored.size() << " slices stored";
}

} // namespace
