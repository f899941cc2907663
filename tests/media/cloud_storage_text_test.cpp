// The recorder's texts and rules: start reply, group-start JSON with its MD5
// checked by Python's hashlib, event reports with an outside source id, and
// the slice-length choice.
#include "common/subprocess.h"
#include "media/cloud_storage/cloud_storage_text.h"

#include <gtest/gtest.h>

#include <cJSON.h>

#include <cstring>
#include <string>

namespace
{

// One expected outcome of cloud_storage_parse_start_reply; key is compared only when non-null, so
// failing rows leave the key bytes unchecked.
struct ReplyRow {
    const char* what;
    const char* reply; // nullptr: no reply
    OPERATE_RET expect;
    const char* key; // 16 bytes expected on a key update (zero-filled)
};

TEST(CloudStorageTextTest, StartReplyTable)
{
    // A 65-character key is refused while a 64-character one is accepted with only its first 16
    // bytes used, so these two strings test both sides of that length limit.
    const std::string k65(65, 'k');
    const std::string r65 = "{\"needUpdate\":1,\"encryptKey\":\"" + k65 + "\"}";
    const std::string k64(64, 'q');
    const std::string r64 = "{\"needUpdate\":1,\"encryptKey\":\"" + k64 + "\"}";
    const ReplyRow rows[] = {
        {"needUpdate 0 keeps the key", "{\"needUpdate\":0}", 0, nullptr},
        {"16 characters", "{\"needUpdate\":1,\"encryptKey\":\"0123456789abcdef\"}", OPRT_CLOUD_KEY_UPDATE,
         "0123456789abcdef"},
        {"10 characters zero-filled", "{\"needUpdate\":1,\"encryptKey\":\"0123456789\"}",
         OPRT_CLOUD_KEY_UPDATE, "0123456789\0\0\0\0\0\0"},
        {"64 characters: first 16 taken", r64.c_str(), OPRT_CLOUD_KEY_UPDATE, "qqqqqqqqqqqqqqqq"},
        {"65 characters refused", r65.c_str(), OPRT_CLOUD_START_NOTIFY_FAIL, nullptr},
        {"no needUpdate", "{\"encryptKey\":\"0123456789abcdef\"}", OPRT_CLOUD_START_NOTIFY_FAIL, nullptr},
        {"needUpdate 1 without a key", "{\"needUpdate\":1}", OPRT_CLOUD_START_NOTIFY_FAIL, nullptr},
        {"key of another type", "{\"needUpdate\":1,\"encryptKey\":12}", OPRT_CLOUD_START_NOTIFY_FAIL,
         nullptr},
        {"not JSON", "<html>", OPRT_CLOUD_START_NOTIFY_FAIL, nullptr},
        {"no reply", nullptr, OPRT_CLOUD_START_NOTIFY_FAIL, nullptr},
    };
    for (const auto& r : rows) {
        BYTE_T key[16];
        // The buffer is filled with 0xAA first, so the zero-filled row proves the parser wrote the
        // six trailing zero bytes itself rather than finding zeros already there.
        std::memset(key, 0xAA, sizeof(key));
        EXPECT_EQ(cloud_storage_parse_start_reply(r.reply, key), r.expect) << r.what;
        if (r.key != nullptr) {
            EXPECT_EQ(std::memcmp(key, r.key, 16), 0) << r.what;
        }
    }
}

TEST(CloudStorageTextTest, GroupStartParsesAndCarriesHashlibMd5)
{
    // These are the same 16 bytes as Python's b'0123456789'+bytes(6), so both MD5 digests hash
    // identical input.
    const BYTE_T key[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0, 0, 0, 0, 0};
    CHAR_T md5[33];
    cloud_storage_key_md5(key, md5);
    int rc = 0;
    // run_command returns the child's standard output and stores its exit status in rc; Python's
    // print adds a newline, which is why the comparison below appends "\n".
    const std::string py = ravu_test::run_command(
        std::string(RAVU_PYTHON) +
            " -c \"import hashlib;print(hashlib.md5(b'0123456789'+bytes(6)).hexdigest())\"",
        &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::string(md5) + "\n", py);

    // The value-initialisation zeroes every slot; only video slot 0 and audio slot 9 are filled
    // in.
    IPC_MEDIA_INFO_S m{};
    m.video_fps[0] = 25;
    m.video_width[0] = 1280;
    m.video_height[0] = 720;
    m.video_codec[0] = static_cast<RAVU_CODEC_ID>(2);
    m.audio_codec[9] = static_cast<RAVU_CODEC_ID>(101);
    m.audio_sample[9] = 8000;
    m.audio_databits[9] = 16;
    m.audio_channel[9] = 0;
    // The same media info is rendered with audio on and off; aSampling must appear only when audio
    // is TRUE.
    for (BOOL_T audio : {TRUE, FALSE}) {
        CHAR_T text[CLOUD_START_TEXT_CAP];
        ASSERT_EQ(cloud_storage_start_text(text, sizeof(text), 1700000000, &m, audio, 10, md5), 0);
        cJSON* j = cJSON_Parse(text);
        ASSERT_NE(j, nullptr) << text;
        EXPECT_EQ(cJSON_GetObjectItem(j, "startTime")->valuedouble, 1700000000.0);
        EXPECT_EQ(cJSON_GetObjectItem(j, "mtu")->valueint, 10);
        EXPECT_STREQ(cJSON_GetObjectItem(j, "enKeyMd5")->valuestring, md5);
        // payloadInfo holds the nested JSON as a string value, so it must be parsed a second time.
        cJSON* p = cJSON_Parse(cJSON_GetObjectItem(j, "payloadInfo")->valuestring);
        ASSERT_NE(p, nullptr) << text;
        EXPECT_EQ(cJSON_GetObjectItem(p, "v")->valueint, 1);
        // vType comes back as the string "2" even though the codec field was set to the number 2.
        EXPECT_STREQ(cJSON_GetObjectItem(p, "vType")->valuestring, "2");
        EXPECT_EQ(cJSON_GetObjectItem(p, "vWide")->valueint, 1280);
        EXPECT_EQ(cJSON_GetObjectItem(p, "vHigh")->valueint, 720);
        EXPECT_EQ(cJSON_GetObjectItem(p, "aSampling") != nullptr, audio == TRUE) << text;
        cJSON_Delete(p);
        cJSON_Delete(j);
    }
    // Past the cap the text is refused, never cut into broken JSON.
    const std::string longMd5(300, 'a');
    CHAR_T text[CLOUD_START_TEXT_CAP];
    EXPECT_NE(cloud_storage_start_text(text, sizeof(text), 1, &m, TRUE, 10, longMd5.c_str()), 0);
}

TEST(CloudStorageTextTest, EventReportTakesOnlyOneJsonSourceId)
{
    // printed is null where the sourceId member is not compared; a null source is still expected
    // to succeed.
    struct Row {
        const char* source;
        bool ok;
        const char* printed; // the sourceId member as printed back
    } rows[] = {
        {nullptr, true, nullptr},
        {"{ \"devId\" : \"6c12\", \"dp\" : [1, 2] }", true, "{\"devId\":\"6c12\",\"dp\":[1,2]}"},
        {"\"id-7\"", true, "\"id-7\""},
        {"not json", false, nullptr},
        {"{\"a\":1},\"eventType\":99", false, nullptr}, // would smuggle a member
        {"", false, nullptr},
    };
    for (const auto& r : rows) {
        CHAR_T out[CLOUD_REPORT_TEXT_CAP];
        const OPERATE_RET ret = cloud_storage_report_text(out, sizeof(out), 100, 160, 2, r.source);
        // ASSERT stops the test at the first row whose success or failure differs from ok.
        ASSERT_EQ(ret == 0, r.ok) << (r.source ? r.source : "(none)");
        if (!r.ok) {
            continue;
        }
        cJSON* j = cJSON_Parse(out);
        ASSERT_NE(j, nullptr) << out;
        EXPECT_EQ(cJSON_GetObjectItem(j, "v")->valueint, 2);
        EXPECT_EQ(cJSON_GetObjectItem(j, "startTime")->valueint, 100);
        EXPECT_EQ(cJSON_GetObjectItem(j, "endTime")->valueint, 160);
        EXPECT_EQ(cJSON_GetObjectItem(j, "eventType")->valueint, 2);
        if (r.printed != nullptr) {
            // Re-printing the member drops the source's spacing, so a match shows the id was
            // parsed as JSON rather than pasted in; the string must be released with cJSON_free.
            char* s = cJSON_PrintUnformatted(cJSON_GetObjectItem(j, "sourceId"));
            EXPECT_STREQ(s, r.printed);
            cJSON_free(s);
        }
        cJSON_Delete(j);
    }
    // A source id that would pass the 511-character cap is refused.
    const std::string big = "\"" + std::string(600, 'x') + "\"";
    CHAR_T out[CLOUD_REPORT_TEXT_CAP];
    EXPECT_NE(cloud_storage_report_text(out, sizeof(out), 1, 2, 2, big.c_str()), 0);
}

TEST(CloudStorageTextTest, SliceLengthRules)
{
    const struct {
        INT_T cloud;
        UINT_T expect;
    } clamp[] = {{2, 10}, {3, 3}, {60, 60}, {61, 10}, {-1, 10}};
    for (const auto& r : clamp) {
        EXPECT_EQ(cloud_storage_clamp_slice(r.cloud), r.expect) << r.cloud;
    }
    const struct {
        UINT_T gop, fps, expect;
    } gop[] = {{125, 25, 10}, {175, 25, 14}, {300, 25, 12}, {50, 0, 10}, {225, 25, 18}};
    for (const auto& r : gop) {
        EXPECT_EQ(cloud_storage_gop_slice(r.gop, r.fps), r.expect) << r.gop << "/" << r.fps;
    }
    // The name is the first time, an underscore, then the offset from it padded to four digits (30
    // becomes 0030); "1700000000_0000.media" is 21 characters plus NUL, which fits in 24.
    CHAR_T name[24];
    cloud_storage_slice_name(name, sizeof(name), 1700000000, 1700000000);
    EXPECT_STREQ(name, "1700000000_0000.media");
    cloud_storage_slice_name(name, sizeof(name), 1700000000, 1700000030);
    EXPECT_STREQ(name, "1700000000_0030.media");
}

} // namespace
