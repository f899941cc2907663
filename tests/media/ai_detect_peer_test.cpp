// AI detection against the Python AI server of the local cloud, in a
// namespace of its own: the configuration from the API double, the store's CA
// for the AI host, snapshots posted over TLS and checked by the server
// (HMAC-SHA256 under the issued device key, body, SessionId), a scripted
// answer sequence ending in the held-back notification, and the stop notice.
#include "base/time/uni_time.h"
#include "cloud/api/ipc_cloud_calls.h"
#include "cloud/storage_test_util.h"
#include "device_core/gw_cntl.h"
#include "media/notify/ai_detect_storage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

std::vector<std::string> g_notified;

VOID_T jpeg_snapshot(BYTE_T* buf, UINT_T* size)
{
    static const std::string kPic = std::string("\xff\xd8\xff\xe0", 4) + std::string(3000, 'j');
    std::memcpy(buf, kPic.data(), kPic.size());
    *size = static_cast<UINT_T>(kPic.size());
}

OPERATE_RET keep_notify(CHAR_T* buf, UINT_T size, NOTIFICATION_CONTENT_TYPE_E, NOTIFICATION_NAME_E)
{
    g_notified.emplace_back(buf, size);
    return OPRT_OK;
}

VOID_T no_sleep(UINT_T) {}

// The service's clock runs `g_shift` seconds ahead of the device's, which the
// signed cloud requests keep using.
TIME_T g_shift = 0;

TIME_T shifted_now()
{
    return uni_time_get_posix() + g_shift;
}

SYS_TICK_T shifted_ms()
{
    return uni_time_get_posix_ms() + static_cast<SYS_TICK_T>(g_shift) * 1000;
}

// The AI server's verdicts ("ok" or why not) since journal seq `since`.
std::vector<std::string> ai_verdicts(storagetest::StorageCloud& cloud, int since)
{
    std::vector<std::string> out;
    for (const auto& e : cloud.sim().journal(since)) {
        apitest::Json n(cJSON_Parse(e.notes.c_str()));
        const cJSON* ai = cJSON_GetObjectItem(n.get(), "ai");
        if (ai != nullptr) {
            const cJSON* why = cJSON_GetObjectItem(ai, "why");
            out.push_back(cJSON_IsString(why) ? why->valuestring : "ok");
        }
    }
    return out;
}

TEST(AiDetectPeer, SignedPostsFollowTheServerAndEndInOneNotification)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    storagetest::StorageCloud cloud;
    cloud.state(R"({"ai":{"script":[
        {"result":{"Status":"processing","SessionId":"sess-7","Actions":[{"command":"detectPicture"}]}},
        {"result":{"Status":"end","FilterType":0,"Actions":[]}},
        {"result":{"Status":"processing","SessionId":"sess-8","Actions":[{"command":"uploadPicture"}]}},
        {"result":{}},
        {"result":{"Status":"processing","Actions":[{"command":"detectPicture","delay":60000}]}}]}})");
    const AI_DETECT_IO_S io = {httpc_cloud_ai_config_get,
                               cloud_require_new_ca,
                               post_data_to_ai_server,
                               httpc_cloud_ai_detect_msg_report,
                               jpeg_snapshot,
                               keep_notify,
                               shifted_now,
                               shifted_ms,
                               no_sleep};
    ai_detect_set_io(&io);
    IPC_MEDIA_INFO_S media{};
    ASSERT_EQ(OPRT_OK, ai_detect_init_without_thread(&media));
    EXPECT_EQ(AI_DETECT_STOP, ai_detect_status());
    EXPECT_EQ(1, cloud.count("ravu.device.ai.config.get 2.0"));

    const int since = cloud.last_seq();
    g_notified.clear();
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start_with_type(NOTIFICATION_NAME_MOTION));
    ai_detect_pass(); // first picture: processing, session sess-7
    ai_detect_pass(); // second picture with sess-7: end, filter 0
    EXPECT_EQ((std::vector<std::string>{"ok", "ok"}), ai_verdicts(cloud, since));
    EXPECT_EQ(1U, g_notified.size());
    EXPECT_EQ(AI_DETECT_STOP, ai_detect_status());

    // A later event, stopped while pending: "pic_stop" without a body and with the last session.
    g_shift += 5;
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start());
    ai_detect_pass();
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_stop());
    ai_detect_pass();
    const std::vector<std::string> four(4, "ok");
    EXPECT_EQ(four, ai_verdicts(cloud, since));
    EXPECT_EQ(1U, g_notified.size());

    // An expired order on the hourly configuration fetch turns detection off.
    cloud.state(R"({"ai_config":{"mode":"expired"}})");
    g_shift += 5;
    ASSERT_EQ(OPRT_OK, ravu_ipc_ai_detect_storage_start());
    ai_detect_pass();
    ASSERT_EQ(AI_DETECT_START, ai_detect_status());
    g_shift += AI_DETECT_CONFIG_PERIOD;
    ai_detect_pass();
    EXPECT_EQ(AI_DETECT_OFF, ai_detect_status());
    EXPECT_EQ(2, cloud.count("ravu.device.ai.config.get 2.0"));

    ravu_ipc_ai_detect_storage_exit();
    ai_detect_set_io(nullptr);
}

} // namespace
