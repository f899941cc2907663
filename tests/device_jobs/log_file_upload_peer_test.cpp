// The log-file upload against the local object store (API double and storage
// plugin on 443 and 80 of a namespace of the test's own): the stored object
// equals "/tmp/ravu.log" under the device root byte for byte.
#include "storage_test_util.h"

#include "base/mem/mem_pool.h"
#include "common/file_util.h"
#include "common/temp_dir.h"
#include "device/jobs/log_file_upload.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace
{

TEST(LogFileUploadPeer, LogFileReachesObjectStorage)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    storagetest::StorageCloud cloud;
    ravu_test::TempDir root("/tmp/ravu_logup_");
    std::filesystem::create_directories(root.path() + "/tmp");
    std::filesystem::copy_file(cloudtest::Pki::get().dir() + "/ca.pem", root.path() + "/ca.pem");
    setenv("DEVICE_ROOT", root.path().c_str(), 1);
    std::string log;
    for (int i = 0; i < 2000; ++i) {
        log += "[12-14 07:30:05-- RAVU Debug] line " + std::to_string(i) + " \x01\xff\n";
    }
    ravu_test::write_file(root.path() + LOG_FILE_PATH, log);

    GW_CNTL_HOOKS_S h = {};
    log_file_upload_fill_hooks(&h);
    ASSERT_NE(nullptr, h.gw_upload_log_cb);
    const char request[] = "req-uuid-1";
    MESSAGE msg = {};
    msg.pMsgData = Malloc(sizeof request);
    std::memcpy(msg.pMsgData, request, sizeof request);
    msg.msgDataLen = sizeof request;
    h.gw_upload_log_cb(&msg); // the handler frees the request

    apitest::Json objects(cJSON_Parse(cloud.sim().ctl("GET", "/ctl/storage/objects", "").c_str()));
    std::string key;
    const cJSON* o = nullptr;
    cJSON_ArrayForEach(o, objects.get())
    {
        key = o->string;
    }
    ASSERT_FALSE(key.empty()) << "nothing stored";
    const std::string name = key.substr(key.rfind('/') + 1);
    // "<device id>_YYYYMMDDhhmmss.log"
    EXPECT_EQ(0u, name.rfind(std::string(apitest::kDevId) + "_", 0)) << key;
    EXPECT_EQ(std::strlen(apitest::kDevId) + 1 + 14 + 4, name.size()) << key;
    EXPECT_TRUE(cloud.object(key) == log) << "stored object differs";
}

} // namespace
