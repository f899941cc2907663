// Object-storage uploads against the local object store, whose checkers are
// independent of the device: botocore's SigV4 signer for "s3", the published
// OSS V1 algorithm in Python for "oss", the shared-access token for "azure".
// The store's certificate chains only to a CA the certificate API hands out.
#include "storage_test_util.h"

#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using storagetest::bytes;
using storagetest::StorageCloud;

namespace
{

// Reproducible bytes: each char is the low byte of one 32-bit draw of a seeded mt19937, so any
// byte value, zero included, can occur, and the same n and seed always give the same string.
std::string random_text(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(gen());
    }
    return s;
}

// One store provider: the name the API double is told to use, the host whose CA is fetched, and
// which secret to damage for the refusal check.
struct ProviderRow {
    const char* provider;
    const char* host;
    const char* key_prefix; // the store's key of media/<file>
    const char* spoil;      // a device-side configuration change the checker must refuse
};

// The order matters: later tests pick kProviders[0] for "s3", [1] for "oss" and [2] for "azure".
const ProviderRow kProviders[] = {
    {"s3", storagetest::kS3Host, "cam-bucket.s3.storage.test/media/", "sk"},
    {"oss", storagetest::kOssHost, "cam-oss.oss.storage.test/media/", "sk"},
    {"azure", storagetest::kAzureHost, "camacct.blob.storage.test/cam-container/media/", "token"},
};

// The configuration as the device reads it, with the store's CA fetched.
void configure(StorageCloud& cloud, const ProviderRow& row, CLOUD_CONFIG_S* c)
{
    // Merges only "use" into the storage state, so other state merged earlier (statuses, a store's
    // token) stays in force; e.g. {"use":"s3"}.
    cloud.state(std::string(R"({"use":")") + row.provider + "\"}");
    *c = CLOUD_CONFIG_S{};
    // A failed ASSERT here returns only from configure, not from the calling test, which then
    // carries on with c as far as it was filled.
    ASSERT_EQ(OPRT_OK, cloud_get_storage_config(c, TRUE));
    ASSERT_STREQ(row.provider, c->provider);
    // Without the fetched CA the HTTPS upload could not verify the store's certificate.
    ASSERT_EQ(OPRT_OK, cloud_require_new_ca(row.host, STORAGE_CA_TYPE_RECORD));
}

} // namespace

// Each provider's PUT is accepted by its independent check and kept byte for
// byte; the same PUT with a wrong secret is refused (403 -> -5).
TEST(StorageUploadPeer, EachProviderAcceptedAndWrongSecretRefused)
{
    // Outside the namespace, in_namespace re-runs this test in a child process and reports its
    // outcome, so the parent returns here and the body below runs only once, inside.
    if (!storagetest::in_namespace()) {
        return;
    }
    // Constructing the cloud starts the double and calls fresh(); its destructor clears the CA
    // list and the cached key again.
    StorageCloud cloud;
    // The same 3000 bytes go to every provider, so any difference in the stored object comes from
    // the provider path.
    const std::string data = random_text(3000, 7);
    for (const ProviderRow& row : kProviders) {
        SCOPED_TRACE(row.provider);
        CLOUD_CONFIG_S c{};
        configure(cloud, row, &c);
        // Taking the last journal seq first makes verdicts() see only this PUT's requests.
        int since = cloud.last_seq();
        ASSERT_EQ(OPRT_OK, cloud_put_data_to_file(&c, "https", UPLOAD_PATH_MEDIA, "1700.jpg", "image/jpeg",
                                                  bytes(data), static_cast<UINT_T>(data.size())));
        // Exactly one "ok" means one request was sent and the store's own check accepted it.
        EXPECT_EQ(std::vector<std::string>{"ok"}, cloud.verdicts(since));
        EXPECT_EQ(data, cloud.object(std::string(row.key_prefix) + "1700.jpg"));
        // The upload leaves the object path it used in c.object.
        EXPECT_STREQ("/media/1700.jpg", c.object);

        // The secret's last character is flipped: 'x' becomes 'y', anything else becomes 'x', so
        // "abc" becomes "abx" and the value always differs at the same length, letting strcpy fit
        // it back.
        CLOUD_CONFIG_S bad = c;
        // "azure" spoils its token, the others their "sk", matching what each store checks.
        std::string spoilt = std::string(row.spoil) == "sk" ? c.sk : c.token;
        spoilt.back() = spoilt.back() == 'x' ? 'y' : 'x';
        std::strcpy(std::string(row.spoil) == "sk" ? bad.sk : bad.token, spoilt.c_str());
        since = cloud.last_seq();
        // The store's 403 reaches the caller as -5.
        EXPECT_EQ(-5, cloud_put_data_to_file(&bad, "https", UPLOAD_PATH_MEDIA, "1701.jpg", "image/jpeg",
                                             bytes(data), static_cast<UINT_T>(data.size())));
        const auto v = cloud.verdicts(since);
        ASSERT_EQ(1u, v.size());
        // The verdict names the check that failed: "signature" for a bad "sk", "token" for a bad
        // token.
        EXPECT_EQ(std::string(row.spoil) == "sk" ? "signature" : "token", v[0]);
        // A refused PUT must leave nothing stored under its key.
        EXPECT_EQ("<none>", cloud.object(std::string(row.key_prefix) + "1701.jpg"));
    }
}

// Status handling and refusals: 201 counts, 204 does not, a bad path sends
// nothing, and an "azure" token without "sv=" uploads with the content type only.
TEST(StorageUploadPeer, StatusesPathsAndAzureWithoutVersion)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    StorageCloud cloud;
    CLOUD_CONFIG_S c{};
    configure(cloud, kProviders[0], &c);
    const std::string data = "picture";
    // The path is taken as INT_T and cast, so an out-of-range value such as 5 can be passed.
    const auto put = [&](CLOUD_CONFIG_S* cfg, INT_T path) {
        return cloud_put_data_to_file(cfg, "https", static_cast<CLOUD_UPLOAD_PATH_E>(path), "s.jpg",
                                      "image/jpeg", bytes(data), static_cast<UINT_T>(data.size()));
    };
    cloud.state(R"({"status":201})");
    EXPECT_EQ(OPRT_OK, put(&c, UPLOAD_PATH_MEDIA));
    cloud.state(R"({"status":204})");
    // 204 is refused with -5 even though it is a 2xx status.
    EXPECT_EQ(-5, put(&c, UPLOAD_PATH_MEDIA));
    // The two calls below must fail before any request; the unchanged last seq checked after them
    // proves nothing was sent.
    const int before = cloud.last_seq();
    EXPECT_EQ(OPRT_INVALID_PARM, put(&c, 5));
    EXPECT_EQ(OPRT_INVALID_PARM,
              cloud_put_data_to_file(&c, "https", UPLOAD_PATH_MEDIA, "s.jpg", "image/jpeg", bytes(data), 0));
    EXPECT_EQ(before, cloud.last_seq());

    // This token has no "sv=" and starts with "?"; the target checked below shows it appended to
    // the path as given.
    cloud.state(R"({"status":200,"stores":{"azure":{"token":"?ss=b&sig=bm8tc3Y%3D"}}})");
    // The status and token merged just above stay in force, since configure merges only "use".
    configure(cloud, kProviders[2], &c);
    const int since = cloud.last_seq();
    EXPECT_EQ(OPRT_OK, put(&c, UPLOAD_PATH_LOG));
    const auto j = cloud.sim().journal(since);
    ASSERT_EQ(1u, j.size());
    EXPECT_EQ("/cam-container/log/s.jpg?ss=b&sig=bm8tc3Y%3D", j[0].target);
    // Without a version in the token, neither x-ms-version nor x-ms-blob-type is sent.
    EXPECT_EQ("<absent>", storagetest::header(j[0], "x-ms-version"));
    EXPECT_EQ("<absent>", storagetest::header(j[0], "x-ms-blob-type"));
    EXPECT_EQ("image/jpeg", storagetest::header(j[0], "Content-Type"));
    // The shared-access token never reaches the log.
    EXPECT_EQ(std::string::npos, cloudtest::LogCapture::get().text().find("bm8tc3Y"));
}

// Appended pieces: "oss" POSTs with the append subresource signed, "s3" PUTs
// of numbered objects, any other provider refused; a 1.5 MB file goes up in
// 512000-byte pieces and is reassembled whole.
TEST(StorageUploadPeer, AppendedPiecesAndFileUpload)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    StorageCloud cloud;
    CLOUD_CONFIG_S c{};
    configure(cloud, kProviders[1], &c);
    const std::string a = random_text(1000, 1), b = random_text(777, 2);
    // For "oss" the position is a byte offset: the second piece starts at 1000, the length of a.
    EXPECT_EQ(OPRT_OK, cloud_append_post_data_to_file(&c, "https", 1, "run.log", "text/plain", bytes(a),
                                                      static_cast<UINT_T>(a.size()), 0, 5));
    EXPECT_EQ(OPRT_OK, cloud_append_post_data_to_file(&c, "https", 1, "run.log", "text/plain", bytes(b),
                                                      static_cast<UINT_T>(b.size()), 1000, 6));
    // A piece at the wrong position is refused by the store.
    EXPECT_EQ(OPRT_COM_ERROR, cloud_append_post_data_to_file(&c, "https", 1, "run.log", "text/plain",
                                                             bytes(b), static_cast<UINT_T>(b.size()), 5, 7));
    EXPECT_EQ(a + b, cloud.object("cam-oss.oss.storage.test/log/run.log1"));
    // No since: this covers every store request since fresh().
    EXPECT_EQ((std::vector<std::string>{"ok", "ok", "append position"}), cloud.verdicts());

    ravu_test::TempDir dir("/tmp/ravu_oss_");
    // 1500 * 1024 = 1536000 bytes, exactly three 512000-byte pieces, so three requests with the
    // last at position 1024000.
    const std::string file = random_text(1500 * 1024, 3);
    ravu_test::write_file(dir.file("big.bin"), file);
    // post_file_to_oss writes the name suffix here; "1" ends the stored key "clip1".
    CHAR_T suffix[128] = {0};
    int since = cloud.last_seq();
    EXPECT_EQ(OPRT_OK, post_file_to_oss(&c, "https", 2, dir.file("big.bin").c_str(), "/clip",
                                        "application/octet-stream", suffix));
    EXPECT_STREQ("1", suffix);
    EXPECT_EQ(file, cloud.object("cam-oss.oss.storage.test/detect/clip1"));
    const auto j = cloud.sim().journal(since);
    ASSERT_EQ(3u, j.size());
    EXPECT_EQ("/detect/clip1?append&position=1024000", j[2].target);
    EXPECT_EQ(512000u, j[0].body.size());

    configure(cloud, kProviders[0], &c);
    since = cloud.last_seq();
    // For "s3" each piece is its own object whose key ends with the last argument, giving "seg4".
    EXPECT_EQ(OPRT_OK, cloud_append_post_data_to_file(&c, "https", 0, "seg", "video/mp2t", bytes(a),
                                                      static_cast<UINT_T>(a.size()), 0, 4));
    EXPECT_EQ(a, cloud.object("cam-bucket.s3.storage.test/media/seg4"));
    EXPECT_EQ(std::vector<std::string>{"ok"}, cloud.verdicts(since));

    // Only "oss" and "s3" append; "azure" is refused with OPRT_INVALID_PARM.
    std::strcpy(c.provider, "azure");
    EXPECT_EQ(OPRT_INVALID_PARM, cloud_append_post_data_to_file(&c, "https", 0, "seg", "video/mp2t", bytes(a),
                                                                static_cast<UINT_T>(a.size()), 0, 4));
}

// The readers against the API double: required and optional members, limits
// and the error mapping.
TEST(StorageUploadPeer, ReaderTable)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    StorageCloud cloud;
    // 127 characters fit the "ak" limit and 128 do not.
    const std::string s127(127, 'k'), s128(128, 'k');
    struct Row {
        const char* what;
        std::string merge; // storage state
        int reader;        // 0 storage (with video), 1 detect, 2 restriction
        OPERATE_RET want;
    };
    // "answer_drop" removes members from the double's answer and "answer_set" overrides them; each
    // row names the reader and the expected return.
    const Row rows[] = {
        {"whole answer", "{}", 0, OPRT_OK},
        {"no token", R"({"answer_drop":["token"]})", 0, OPRT_DB_JSON_TYPE},
        {"no region", R"({"answer_drop":["region"]})", 0, OPRT_DB_JSON_TYPE},
        {"128-character ak", R"({"answer_set":{"ak":")" + s128 + "\"}}", 0, OPRT_DB_JSON_TYPE},
        {"127-character ak", R"({"answer_set":{"ak":")" + s127 + "\"}}", 0, OPRT_OK},
        {"2048-character token", R"({"answer_set":{"token":")" + std::string(2048, 't') + "\"}}", 0,
         OPRT_DB_JSON_TYPE},
        {"no pathConfig", R"({"answer_drop":["pathConfig"]})", 0, OPRT_OK},
        {"video time 0", R"({"video_time":0})", 0, OPRT_OK},
        {"order expired", R"({"answer_set":{"errorCode":"ORDER_EXPIRED"}})", 0, OPRT_ORDER_INVALID},
        {"unknown code", R"({"answer_set":{"errorCode":"NO_SUCH_THING"}})", 0, OPRT_HTTPC_RESP_UNKNOWN},
        {"detect, members missing", R"({"answer_drop":["ak","sk","region","pathConfig"]})", 1, OPRT_OK},
        {"detect, no msgType", R"({"answer_drop":["msgType"]})", 1, OPRT_OK},
        {"restriction", "{}", 2, OPRT_OK},
        {"restriction mtu 0", R"({"restriction":{"storage":{"mtu":0}}})", 2, OPRT_DB_JSON_TYPE},
        {"restriction without storage", R"({"restriction":{"storage":null}})", 2, OPRT_DB_JSON_TYPE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh state per row keeps one row's merge from reaching the next.
        cloud.fresh();
        cloud.state(row.merge);
        CLOUD_CONFIG_S c{};
        // Preset so a row can tell whether the reader overwrote media_path or left it.
        std::strcpy(c.media_path, "/kept");
        OPERATE_RET got = OPRT_COM_ERROR;
        switch (row.reader) {
        case 0:
            got = cloud_get_storage_config(&c, TRUE);
            break;
        case 1:
            got = cloud_get_detect_storage_config(&c);
            break;
        default:
            got = cloud_get_storage_restriction_config(&c);
        }
        EXPECT_EQ(row.want, got);
        // Only successful rows have fields to check.
        if (got != OPRT_OK) {
            continue;
        }
        const std::string what = row.what;
        if (what == "whole answer") {
            EXPECT_EQ(600u, c.video_time);
            EXPECT_STREQ("s3", c.provider);
            EXPECT_STREQ("Save", c.store_mode);
            EXPECT_STREQ("/media", c.media_path);
            EXPECT_STREQ("/detect", c.detect_path);
            EXPECT_STREQ("s3-session-token+0001==", c.token);
        } else if (what == "127-character ak") {
            EXPECT_EQ(s127, c.ak);
        } else if (what == "no pathConfig") {
            EXPECT_STREQ("/kept", c.media_path);
            EXPECT_STREQ("", c.log_path);
        } else if (what == "video time 0") {
            // A video time of 0 in the answer is read as 300.
            EXPECT_EQ(300u, c.video_time);
        } else if (what == "detect, members missing") {
            EXPECT_STREQ("", c.ak);
            EXPECT_STREQ("s3", c.provider);
            EXPECT_STREQ("/kept", c.media_path);
            // With the members missing, the detect reader leaves "ak" empty and media_path
            // untouched and reads msg_type 2; without msgType it reads 1.
            EXPECT_EQ(2, c.msg_type);
        } else if (what == "detect, no msgType") {
            EXPECT_EQ(1, c.msg_type);
        } else if (what == "restriction") {
            // The restriction reader reads an mtu of 1400.
            EXPECT_EQ(1400u, c.mtu);
        }
    }
    // The level-5 line of the configuration keeps its secrets masked.
    const std::string log = cloudtest::LogCapture::get().text();
    // Checked once after all rows: no reader's log line held the secret key or the session token
    // in clear.
    EXPECT_EQ(std::string::npos, log.find("s3-secret-key/0001"));
    EXPECT_EQ(std::string::npos, log.find("s3-session-token"));
}

// The AI server: headers only when given, the stop call without data, the
// answer's "result" detached, chunked and oversize answers refused.
TEST(StorageUploadPeer, AiServerPost)
{
    if (!storagetest::in_namespace()) {
        return;
    }
    StorageCloud cloud;
    // The AI host's CA is fetched as the AI type, not the record type.
    ASSERT_EQ(OPRT_OK, cloud_require_new_ca(storagetest::kAiHost, STORAGE_CA_TYPE_AI));
    const char* url = "https://ai.storage.test/ai/detect";
    const std::string pic = random_text(5000, 9);
    // The answer's "result" is handed over detached; held takes ownership and frees it at scope
    // end.
    cJSON* result = nullptr;
    int since = cloud.last_seq();
    ASSERT_EQ(OPRT_OK, post_data_to_ai_server(url, 1700000000, "dev1", "md5", "sig1", "sess-9", "pic",
                                              bytes(pic), static_cast<UINT_T>(pic.size()), &result));
    apitest::Json held(result);
    EXPECT_EQ(1, cJSON_GetObjectItem(result, "objects")->valueint);
    auto j = cloud.sim().journal(since);
    ASSERT_EQ(1u, j.size());
    EXPECT_EQ(pic, j[0].body);
    // Each argument must arrive as its own header with the exact value given.
    const std::pair<const char*, const char*> want[] = {{"gw_id", "dev1"},       {"sign_method", "md5"},
                                                        {"t", "1700000000"},     {"sign", "sig1"},
                                                        {"SessionId", "sess-9"}, {"detect_type", "pic"}};
    for (const auto& w : want) {
        EXPECT_EQ(w.second, storagetest::header(j[0], w.first)) << w.first;
    }

    since = cloud.last_seq();
    // With t 0 and no session, the t and SessionId headers are left out; "pic_stop" is sent
    // without data.
    EXPECT_EQ(OPRT_OK, post_data_to_ai_server(url, 0, "dev1", "md5", "sig1", nullptr, "pic_stop", nullptr, 0,
                                              nullptr));
    j = cloud.sim().journal(since);
    ASSERT_EQ(1u, j.size());
    EXPECT_EQ("<absent>", storagetest::header(j[0], "t"));
    EXPECT_EQ("<absent>", storagetest::header(j[0], "SessionId"));

    since = cloud.last_seq();
    // A missing sign, or "pic" without data, is refused before any request; the unchanged seq
    // checked next proves it.
    EXPECT_EQ(OPRT_INVALID_PARM, post_data_to_ai_server(url, 0, "dev1", "md5", nullptr, nullptr, "pic",
                                                        bytes(pic), 10, nullptr));
    EXPECT_EQ(OPRT_INVALID_PARM,
              post_data_to_ai_server(url, 0, "dev1", "md5", "s", nullptr, "pic", nullptr, 0, nullptr));
    EXPECT_EQ(since, cloud.last_seq());

    cloud.state(R"({"ai":{"chunked":true}})");
    // A chunked answer is refused with OPRT_COM_ERROR.
    EXPECT_EQ(OPRT_COM_ERROR,
              post_data_to_ai_server(url, 0, "dev1", "md5", "s", nullptr, "pic", bytes(pic), 10, nullptr));
    // An announced length of 4294967295 is refused with some error.
    cloud.state(R"({"ai":{"chunked":false,"announce":4294967295}})");
    EXPECT_NE(OPRT_OK,
              post_data_to_ai_server(url, 0, "dev1", "md5", "s", nullptr, "pic", bytes(pic), 10, nullptr));
    // An announced 1048576-byte answer ends in OPRT_MALLOC_FAILED.
    cloud.state(R"({"ai":{"announce":1048576}})");
    EXPECT_EQ(OPRT_MALLOC_FAILED,
              post_data_to_ai_server(url, 0, "dev1", "md5", "s", nullptr, "pic", bytes(pic), 10, nullptr));
}
