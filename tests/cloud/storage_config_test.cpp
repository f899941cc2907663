// The preset reader, which takes an answer the caller already holds.
#include "cloud/storage/cloud_storage.h"
#include "cloud_test_env.h"
#include "device_core/dc_errno.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(StorageConfigParse, PresetReaderTable)
{
    cloudtest::base_up();
    // The two lengths pin the preset boundary: p127 is a slash plus 126 characters, 127 in all,
    // and is accepted, while p128 is refused with OPRT_DB_JSON_TYPE.
    const std::string p128(128, 'p'), p127 = "/" + std::string(126, 'p');
    struct Row {
        const char* what;
        std::string json;
        OPERATE_RET want;
        // Null in refused rows, where the reader's effect on preset_path is left unchecked.
        const char* preset; // expected preset_path when accepted
    };
    const Row rows[] = {
        {"whole", R"({"token":"t","ak":"a","provider":"oss","pathConfig":{"preset":"/preset"}})", OPRT_OK,
         "/preset"},
        {"members missing, no paths", R"({"token":"t"})", OPRT_OK, "/kept"},
        {"127-character preset", R"({"token":"t","pathConfig":{"preset":")" + p127 + "\"}}", OPRT_OK,
         p127.c_str()},
        {"128-character preset", R"({"token":"t","pathConfig":{"preset":")" + p128 + "\"}}",
         OPRT_DB_JSON_TYPE, nullptr},
        {"paths without preset", R"({"token":"t","pathConfig":{"log":"/log"}})", OPRT_DB_JSON_TYPE, nullptr},
        {"preset not a text", R"({"token":"t","pathConfig":{"preset":7}})", OPRT_DB_JSON_TYPE, nullptr},
        {"no token", R"({"ak":"a","pathConfig":{"preset":"/preset"}})", OPRT_DB_JSON_TYPE, nullptr},
        {"ak of 128", R"({"token":"t","ak":")" + p128 + "\"}", OPRT_DB_JSON_TYPE, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cJSON* j = cJSON_Parse(r.json.c_str());
        ASSERT_NE(nullptr, j);
        CLOUD_CONFIG_S c{};
        // Seeding "/kept" lets the row without pathConfig show that an answer with no paths leaves
        // the preset the caller already held untouched.
        std::strcpy(c.preset_path, "/kept");
        EXPECT_EQ(r.want, cloud_set_preset_storage_config(&c, j));
        if (r.preset != nullptr) {
            EXPECT_STREQ(r.preset, c.preset_path);
        }
        cJSON_Delete(j);
    }
    // A null config and a null answer are refused before any parsing.
    EXPECT_EQ(OPRT_INVALID_PARM, cloud_set_preset_storage_config(nullptr, nullptr));
}
