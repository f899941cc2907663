// A doorbell press end to end in a namespace of its own: the device fetches
// the detect-storage configuration and the store's CA from the API double,
// PUTs the snapshot to the object store (signature checked by botocore or
// Python's HMAC-SHA1), and the presigned URL it sends as data point 154 is
// fetched the way the phone does (phone_fetch.py): the exact JPEG comes back,
// and 61 s later on the double's clock the store refuses it.
#include "cloud/storage_test_util.h"
#include "common/file_util.h"
#include "common/media_fixtures.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "media/facade/ipc_sdk_ctl.h"
#include "media/notify/notify_content.h"
#include "media/notify/ravu_ipc_notify.h"
#include "phone_fetch.h"
#include "picture_peer.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

std::vector<std::pair<int, std::string>> g_sent; // data point, text
std::vector<std::string> g_events;

OPERATE_RET keep_report(BYTE_T dp, const BYTE_T* data, UINT_T len, UINT_T, const CHAR_T*)
{
    g_sent.emplace_back(dp, std::string(reinterpret_cast<const char*>(data), len));
    return OPRT_OK;
}

OPERATE_RET keep_event(const CHAR_T* etype, UINT_T, const CHAR_T* suffix)
{
    g_events.push_back(std::string(etype) + "/" + suffix);
    return OPRT_OK;
}

TEST(NotifyPeer, DoorbellSnapshotUrlFetchedByThePhoneAndRefusedAfterAMinute)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    storagetest::StorageCloud cloud;
    const std::string dir = ravu_test::make_media_fixtures("media_fixtures", {"1280x720.jpg"});
    std::string jpeg = ravu_test::read_file(dir + "/1280x720.jpg");
    ASSERT_GT(jpeg.size(), 1000U);
    IPC_SDK_CTL_S* ctl = ipc_sdk_ctl();
    if (ctl->notify_mutex == nullptr) {
        ASSERT_EQ(OPRT_OK, CreateMutexAndInit(&ctl->notify_mutex));
    }
    for (const char* provider : {"s3", "oss"}) {
        SCOPED_TRACE(provider);
        cloud.fresh();
        cloud.state(std::string("{\"use\":\"") + provider + "\",\"get_skew\":0}");
        notification_set_io(nullptr);
        NOTIFY_IO_S io = *notification_io();
        io.report_raw = keep_report;
        io.doorbell_event = keep_event;
        notification_set_io(&io);
        g_sent.clear();
        g_events.clear();

        ASSERT_EQ(OPRT_OK,
                  ravu_ipc_notify_door_bell_press(jpeg.data(), jpeg.size(), NOTIFICATION_CONTENT_JPEG));
        EXPECT_EQ(std::vector<std::string>{"doorbell/jpeg"}, g_events);
        ASSERT_EQ(1U, g_sent.size());
        EXPECT_EQ(NOTIFY_DP_DOORBELL, g_sent[0].first);
        const std::string url = g_sent[0].second;
        EXPECT_EQ((std::vector<std::string>{"ok"}), cloud.verdicts()) << "the PUT";

        std::string body;
        EXPECT_EQ(200, media_test::phone_fetch(url, &body)) << url;
        EXPECT_TRUE(body == jpeg) << "the fetched body differs from the JPEG";
        cloud.state("{\"get_skew\":61}");
        EXPECT_EQ(403, media_test::phone_fetch(url, &body));
        EXPECT_NE(std::string::npos, body.find("expired")) << body;
    }
    notification_set_io(nullptr);
}

TIME_T g_fixed_now = 0;

TIME_T fixed_now()
{
    return g_fixed_now;
}

// The first [object, key] pair of a message text.
std::pair<std::string, std::string> first_file(const std::string& text)
{
    cJSON* j = cJSON_Parse(text.c_str());
    const cJSON* pair = cJSON_GetArrayItem(cJSON_GetObjectItem(j, "files"), 0);
    const cJSON* object = cJSON_GetArrayItem(pair, 0);
    const cJSON* key = cJSON_GetArrayItem(pair, 1);
    std::pair<std::string, std::string> out{cJSON_IsString(object) ? object->valuestring : "",
                                            cJSON_IsString(key) ? key->valuestring : ""};
    cJSON_Delete(j);
    return out;
}

// Pictures of one second: a motion picture (115), a detection picture of
// another name (185) and a second one of that name, all "jpeg". Every object
// stays in the store, and each message names the object holding its picture.
TEST(NotifyPeer, PicturesOfOneSecondKeepTheirOwnObjects)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    storagetest::StorageCloud cloud;
    const std::string dir = ravu_test::make_media_fixtures("media_fixtures", {"1280x720.jpg"});
    const std::string jpeg = ravu_test::read_file(dir + "/1280x720.jpg");
    ASSERT_GT(jpeg.size(), 1000U);
    IPC_SDK_CTL_S* ctl = ipc_sdk_ctl();
    if (ctl->notify_mutex == nullptr) {
        ASSERT_EQ(OPRT_OK, CreateMutexAndInit(&ctl->notify_mutex));
    }
    cloud.fresh();
    cloud.state("{\"use\":\"s3\",\"msg_type\":7}");
    notification_set_io(nullptr);
    NOTIFY_IO_S io = *notification_io();
    io.report_raw = keep_report;
    io.now = fixed_now;
    notification_set_io(&io);
    g_fixed_now = 1767225600;
    ctl->motion_window = {};
    ctl->generic_window = {};
    g_sent.clear();

    std::vector<std::string> pictures = {jpeg, jpeg + "second", jpeg + "third"};
    ASSERT_EQ(OPRT_OK, ravu_ipc_notify_motion_detect(pictures[0].data(), pictures[0].size(),
                                                     NOTIFICATION_CONTENT_JPEG));
    for (size_t i = 1; i < pictures.size(); ++i) {
        ASSERT_EQ(OPRT_OK, ravu_ipc_notify_with_event(pictures[i].data(), pictures[i].size(),
                                                      NOTIFICATION_CONTENT_JPEG, NOTIFICATION_NAME_HUMAN));
    }
    ASSERT_EQ(3U, g_sent.size());
    EXPECT_EQ(NOTIFY_DP_MOTION, g_sent[0].first);
    EXPECT_EQ(NOTIFY_DP_GENERIC, g_sent[1].first);
    EXPECT_EQ((std::vector<std::string>{"ok", "ok", "ok"}), cloud.verdicts()) << "the PUTs";
    std::vector<std::string> objects;
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(i);
        const auto file = first_file(g_sent[i].second);
        objects.push_back(file.first);
        // Still the cloud's form: the second of the upload leads the name.
        EXPECT_EQ(0U, file.first.find("/detect/" + std::to_string(g_fixed_now))) << file.first;
        EXPECT_EQ(".jpeg", file.first.substr(file.first.size() - 5)) << file.first;
        const std::string stored = cloud.object(std::string(storagetest::kS3Host) + file.first);
        EXPECT_TRUE(media_test::python_decrypt_picture(stored, file.second) == pictures[i])
            << "the object named by message " << i << " does not hold its picture";
    }
    EXPECT_NE(objects[0], objects[1]);
    EXPECT_NE(objects[1], objects[2]);
    EXPECT_NE(objects[0], objects[2]);
    notification_set_io(nullptr);
}

} // namespace
