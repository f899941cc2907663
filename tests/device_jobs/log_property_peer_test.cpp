// The system-environment property of the online log service against the API
// double: saved once, and not again after a restart with the same text.
#include "jobs_env.h"

#include "common/wait_until.h"
#include "device/jobs/log_serv.h"
#include "device_core/ws_db.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

class LogPropertyPeer : public jobstest::JobsWorld
{
protected:
    void TearDown() override
    {
        log_serv_uninit();
        JobsWorld::TearDown();
    }
};

TEST_F(LogPropertyPeer, SysEnvSavedOnceAcrossRestarts)
{
    // A folder of its own under the device root.
    std::filesystem::create_directories(std::string(std::getenv("DEVICE_ROOT")) + "/logprop");
    const std::string prefix = "/logprop/";
    ASSERT_EQ(OPRT_OK, log_serv_init("board-7 rev.B", prefix.c_str()));
    advance(1000);
    ASSERT_TRUE(ravu_test::wait_until([] { return bodies("ravu.device.property.save").size() == 1; }));
    const std::string body = bodies("ravu.device.property.save")[0];
    // The value is a JSON text inside the body's JSON.
    apitest::Json j(cJSON_Parse(body.c_str()));
    const cJSON* value = cJSON_GetObjectItem(j.get(), "value");
    ASSERT_TRUE(cJSON_IsString(value)) << body;
    apitest::Json inner(cJSON_Parse(value->valuestring));
    EXPECT_STREQ("board-7 rev.B", cJSON_GetStringValue(cJSON_GetObjectItem(inner.get(), "embed_sys_env")))
        << body;
    ASSERT_TRUE(ravu_test::wait_until([] {
        BYTE_T* v = nullptr;
        UINT_T len = 0;
        const bool ok = wd_common_read("em_sys_env", &v, &len) == OPRT_OK &&
                        std::string(reinterpret_cast<char*>(v)) == "board-7 rev.B";
        wd_common_free_data(v);
        return ok;
    }));

    // A restart with the same text asks nothing.
    log_serv_uninit();
    ASSERT_EQ(OPRT_OK, log_serv_init("board-7 rev.B", prefix.c_str()));
    ASSERT_TRUE(ravu_test::wait_until([] {
        advance(1000);
        return cloudtest::LogCapture::get().text().find("need not to update") != std::string::npos;
    }));
    EXPECT_EQ(1u, bodies("ravu.device.property.save").size());
}

} // namespace
