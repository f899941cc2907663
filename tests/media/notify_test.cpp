// The notification service against a recording stand-in for the cloud and
// device calls: the argument and rate-window tables, the motion retry, the
// message texts (parsed back), the upload kinds (pictures decrypted by
// python3-cryptography), the configuration cache on the settable clock, and
// the presigned snapshot URLs checked by botocore and Python's hmac.
#include "log_capture.h"
#include "picture_peer.h"

#include "base/mem/mem_pool.h"
#include "cloud/cloud_peers.h"
#include "common/file_util.h"
#include "common/media_fixtures.h"
#include "common/subprocess.h"
#include "media/facade/ipc_sdk_ctl.h"
#include "media/facade/notify_log_seq.h"
#include "media/notify/notify_content.h"
#include "media/notify/notify_text.h"
#include "media/notify/ravu_ipc_notify.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace notify_test
{

namespace
{

constexpr TIME_T kNoon = 1798200000; // 2026-12-25 ~13:20 UTC

// One upload recorded by fake_put: the object file name, the content type and the body as sent.
struct Put {
    std::string file;
    std::string content_type;
    std::string data;
};

// One data point report recorded by fake_report.
struct Report {
    int dp;
    std::string text;
};

// What the service sent out, and how the stand-in answers.
struct World {
    // The configuration fake_config hands out; it survives fresh().
    CLOUD_CONFIG_S store{};
    // The number of configuration fetches, which the cache test watches.
    int fetches = 0;
    std::vector<std::string> ca_hosts;
    std::vector<Put> puts;
    std::vector<Report> reports;
    std::vector<std::string> doorbells;
    int fail_reports = 0; // the next N reports fail
    // Counts down the same way for uploads; a failed upload returns -5 and is not recorded.
    int fail_puts = 0;
    // Counts down for doorbell events; a failed event returns -9.
    int fail_doorbell = 0;
    // Forgets what was sent, keeping the store.
    void fresh()
    {
        // The store is saved and restored so that a configuration set by a test outlives the reset
        // of the records and counters.
        const CLOUD_CONFIG_S keep = store;
        *this = World();
        store = keep;
    }
};

// Points to the running fixture's World from SetUp to TearDown; every fake dereferences it.
World* g_world = nullptr;
TIME_T g_now = 0; // the service's clock

TIME_T fake_now()
{
    return g_now;
}

// Counts each fetch so that tests can tell when the service asked again instead of using its
// cache.
OPERATE_RET fake_config(CLOUD_CONFIG_S* c)
{
    ++g_world->fetches;
    *c = g_world->store;
    return OPRT_OK;
}

// Every CA request must be of type 2; the hosts are kept in order so tests can check which host
// was asked for.
OPERATE_RET fake_ca(const CHAR_T* host, UINT_T type)
{
    EXPECT_EQ(2U, type);
    g_world->ca_hosts.emplace_back(host);
    return OPRT_OK;
}

OPERATE_RET fake_put(CLOUD_CONFIG_S* c, const CHAR_T*, CLOUD_UPLOAD_PATH_E, const CHAR_T* file,
                     const CHAR_T* ct, const BYTE_T* data, UINT_T len)
{
    if (g_world->fail_puts > 0) {
        --g_world->fail_puts;
        return -5;
    }
    g_world->puts.push_back({file, ct, std::string(reinterpret_cast<const char*>(data), len)});
    std::snprintf(c->object, sizeof c->object, "/detect/%s", file);
    return OPRT_OK;
}

// -7 is what a refused report returns, and UnsentReportsAreFailuresAndLogNoUpload expects the
// service to pass it back to its caller.
OPERATE_RET fake_report(BYTE_T dp, const BYTE_T* data, UINT_T len, UINT_T, const CHAR_T*)
{
    if (g_world->fail_reports > 0) {
        --g_world->fail_reports;
        return -7;
    }
    g_world->reports.push_back({dp, std::string(reinterpret_cast<const char*>(data), len)});
    return OPRT_OK;
}

OPERATE_RET fake_doorbell(const CHAR_T* etype, UINT_T, const CHAR_T* suffix)
{
    if (g_world->fail_doorbell > 0) {
        --g_world->fail_doorbell;
        return -9;
    }
    g_world->doorbells.push_back(std::string(etype) + "/" + suffix);
    return OPRT_OK;
}

// The fixture configuration. msg_type has bits 1, 2 and 4 set; UploadKindsAndContentAcceptance
// clears bit 2 and then sees pcm refused.
void set_store(CLOUD_CONFIG_S* c, const char* provider)
{
    *c = CLOUD_CONFIG_S{};
    std::snprintf(c->provider, sizeof c->provider, "%s", provider);
    std::snprintf(c->ak, sizeof c->ak, "AKIDS3TEST0001");
    std::snprintf(c->sk, sizeof c->sk, "s3-secret-key/0001");
    std::snprintf(c->token, sizeof c->token, "s3-session-token+0001==");
    std::snprintf(c->bucket, sizeof c->bucket, "cam-bucket");
    std::snprintf(c->endpoint, sizeof c->endpoint, "s3.storage.test");
    std::snprintf(c->region, sizeof c->region, "eu-test-1");
    c->msg_type = 1 | 2 | 4;
}

// Returns the text recorded in the log sequence since the last call and then resets the sequence,
// so each call sees only new words. SetUp calls it once to empty the sequence. Returns "" when no
// text can be made.
std::string seq_text()
{
    LOG_SEQ_S* seq = nullptr;
    EXPECT_EQ(OPRT_OK, notify_log_seq_init(&seq));
    CHAR_T* text = nullptr;
    if (make_log_seq_string(seq, &text) != OPRT_OK || text == nullptr) {
        return "";
    }
    std::string out(text);
    // The text is allocated by the memory pool, so it goes back through Free.
    Free(text);
    reset_log_seq(seq);
    return out;
}

// True when cJSON can parse the text.
bool parses(const std::string& text)
{
    cJSON* j = cJSON_Parse(text.c_str());
    const bool ok = j != nullptr;
    cJSON_Delete(j);
    return ok;
}

// The [object, key] pairs of a message text.
std::vector<std::pair<std::string, std::string>> files_of(const std::string& text)
{
    // The pairs are read in message order.
    std::vector<std::pair<std::string, std::string>> out;
    cJSON* j = cJSON_Parse(text.c_str());
    const cJSON* pair = nullptr;
    cJSON_ArrayForEach(pair, cJSON_GetObjectItem(j, "files"))
    {
        out.emplace_back(cJSON_GetArrayItem(pair, 0)->valuestring, cJSON_GetArrayItem(pair, 1)->valuestring);
    }
    cJSON_Delete(j);
    return out;
}

class Notify : public ::testing::Test
{
protected:
    // g_world is set before the fakes are installed, because they dereference it. The io table
    // lists config, CA, put, report, doorbell and clock in that order.
    void SetUp() override
    {
        g_world = &world_;
        set_store(&world_.store, "s3");
        const NOTIFY_IO_S io = {fake_config, fake_ca, fake_put, fake_report, fake_doorbell, fake_now};
        notification_set_io(&io);
        g_now = kNoon;
        IPC_SDK_CTL_S* ctl = ipc_sdk_ctl();
        // The mutex is created once and then kept for later tests.
        if (ctl->notify_mutex == nullptr) {
            ASSERT_EQ(OPRT_OK, CreateMutexAndInit(&ctl->notify_mutex));
        }
        // Zeroed windows mean that no earlier test's call rate-limits this one.
        ctl->motion_window = {};
        ctl->generic_window = {};
        // Empties the log sequence so each test's words start fresh.
        seq_text();
        media_test::LogCapture::clear();
    }
    void TearDown() override
    {
        // The fakes are removed before g_world is cleared, so no later call reaches a null World.
        notification_set_io(nullptr);
        g_world = nullptr;
    }
    // The real 1280x720 JPEG fixture; the decrypt checks compare against its bytes.
    static std::string picture()
    {
        const std::string dir = ravu_test::make_media_fixtures("media_fixtures", {"1280x720.jpg"});
        return ravu_test::read_file(dir + "/1280x720.jpg");
    }
    World world_;
    // Constructed with the fixture, so every test logs into an empty capture.
    media_test::LogCapture log_;
};

// The struct ends in a unit array, so the buffer holds the header plus units zeroed entries. The
// caller fills unit[0] to unit[units - 1], and mem must outlive the returned pointer.
NOTIFICATION_DATA_GENERIC_T* generic_of(std::vector<char>* mem, NOTIFICATION_NAME_E name, int units)
{
    mem->assign(sizeof(NOTIFICATION_DATA_GENERIC_T) + units * sizeof(NOTIFICATION_UNIT_T), 0);
    auto* n = reinterpret_cast<NOTIFICATION_DATA_GENERIC_T*>(mem->data());
    n->unit_count = units;
    n->name = name;
    std::snprintf(n->type, sizeof n->type, "image");
    std::snprintf(n->with, sizeof n->with, "resources");
    return n;
}

TEST_F(Notify, ArgumentTable)
{
    std::string small(100, 'p');
    // The case labels give the motion limit as 153600: max is exactly at the limit and over is one
    // byte past it.
    std::string max(NOTIFY_MOTION_MAX_SIZE, 'p');
    std::string over(NOTIFY_MOTION_MAX_SIZE + 1, 'p');
    struct Case {
        const char* what;
        std::function<OPERATE_RET()> call;
        OPERATE_RET want;
        const char* word; // recorded in "notify", or nullptr
    };
    const std::vector<Case> cases = {
        {"motion null", [] { return ravu_ipc_notify_motion_detect(nullptr, 10, NOTIFICATION_CONTENT_JPEG); },
         OPRT_INVALID_PARM, "snap_null"},
        {"motion 153601",
         [&] { return ravu_ipc_notify_motion_detect(over.data(), over.size(), NOTIFICATION_CONTENT_JPEG); },
         OPRT_INVALID_PARM, "snap_large"},
        {"motion pcm",
         [&] { return ravu_ipc_notify_motion_detect(small.data(), 100, NOTIFICATION_CONTENT_AUDIO); },
         OPRT_INVALID_PARM, "type_err"},
        {"motion 153600",
         [&] { return ravu_ipc_notify_motion_detect(max.data(), max.size(), NOTIFICATION_CONTENT_JPEG); },
         OPRT_OK, nullptr},
        {"doorbell type 2",
         [&] {
             // Type 2 is outside the accepted doorbell types and is expected to record
             // doorbell_err.
             return ravu_ipc_notify_door_bell_press_generic(static_cast<DOORBELL_TYPE_E>(2), small.data(),
                                                            100, NOTIFICATION_CONTENT_JPEG);
         },
         OPRT_INVALID_PARM, "doorbell_err"},
        {"doorbell null",
         [] { return ravu_ipc_notify_door_bell_press(nullptr, 100, NOTIFICATION_CONTENT_JPEG); },
         OPRT_INVALID_PARM, "snap_err"},
        {"doorbell pcm",
         [&] { return ravu_ipc_notify_door_bell_press(small.data(), 100, NOTIFICATION_CONTENT_AUDIO); },
         OPRT_INVALID_PARM, "type_err"},
        {"generic null", [] { return ravu_ipc_notify_generic(nullptr); }, OPRT_COM_ERROR, "notify_null"},
        {"event size 0",
         [&] {
             // A size of 0 is refused without recording any word.
             return ravu_ipc_notify_with_event(small.data(), 0, NOTIFICATION_CONTENT_JPEG,
                                               NOTIFICATION_NAME_HUMAN);
         },
         OPRT_INVALID_PARM, nullptr},
        {"event type 4",
         [&] {
             return ravu_ipc_notify_with_event(small.data(), 100, NOTIFICATION_CONTENT_TYPE_MAX,
                                               NOTIFICATION_NAME_HUMAN);
         },
         OPRT_INVALID_PARM, nullptr},
        {"event name 23",
         [&] {
             // NOTIFY_TYPE_MAX is just past the last valid name.
             return ravu_ipc_notify_with_event(small.data(), 100, NOTIFICATION_CONTENT_JPEG, NOTIFY_TYPE_MAX);
         },
         OPRT_INVALID_PARM, nullptr},
        {"with text null", [] { return ravu_ipc_notify_with_text(nullptr, nullptr); }, OPRT_INVALID_PARM,
         nullptr},
    };
    for (const auto& c : cases) {
        // Each case starts with empty records, so the check below sees only this call's effects.
        world_.fresh();
        EXPECT_EQ(c.want, c.call()) << c.what;
        // seq_text drains the sequence, so the word must have been recorded by this very call.
        const std::string seq = seq_text();
        if (c.word != nullptr) {
            EXPECT_NE(std::string::npos, seq.find(c.word)) << c.what << ": " << seq;
        }
        // A refused call must not upload, report or send a doorbell event.
        if (c.want != OPRT_OK) {
            EXPECT_TRUE(world_.puts.empty() && world_.reports.empty() && world_.doorbells.empty()) << c.what;
        }
    }

    // The AC doorbell sends the event alone; an invalid unit stops the generic one.
    world_.fresh();
    // The AC doorbell takes no picture: a null buffer of size 0 is accepted, and only the event is
    // sent.
    EXPECT_EQ(OPRT_OK, ravu_ipc_door_bell_press(DOORBELL_AC, nullptr, 0, NOTIFICATION_CONTENT_JPEG));
    EXPECT_EQ(std::vector<std::string>{"ac_doorbell/jpeg"}, world_.doorbells);
    EXPECT_TRUE(world_.puts.empty() && world_.reports.empty());
    std::vector<char> mem;
    NOTIFICATION_DATA_GENERIC_T* n = generic_of(&mem, NOTIFICATION_NAME_HUMAN, 2);
    n->unit[0] = {reinterpret_cast<BYTE_T*>(small.data()), 100, "", NOTIFICATION_CONTENT_JPEG};
    // The second unit's type is invalid, so the whole generic call is refused even though the
    // first unit is sound.
    n->unit[1] = {reinterpret_cast<BYTE_T*>(small.data()), 100, "", NOTIFICATION_CONTENT_TYPE_MAX};
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_ipc_notify_generic(n));
    EXPECT_TRUE(world_.reports.empty());
    EXPECT_NE(std::string::npos, seq_text().find("type_err"));
}

TEST_F(Notify, RateWindowTable)
{
    std::string pic(100, 'p');
    auto motion = [&] {
        return ravu_ipc_notify_motion_detect(pic.data(), pic.size(), NOTIFICATION_CONTENT_JPEG);
    };
    std::vector<char> mem;
    NOTIFICATION_DATA_GENERIC_T* n = generic_of(&mem, NOTIFICATION_NAME_MOTION, 1);
    n->unit[0] = {reinterpret_cast<BYTE_T*>(pic.data()), 100, "", NOTIFICATION_CONTENT_JPEG};
    auto generic = [&](NOTIFICATION_NAME_E name) {
        n->name = name;
        return ravu_ipc_notify_generic(n);
    };
    struct Case {
        std::vector<TIME_T> offsets;
        std::vector<OPERATE_RET> want;
    };
    const std::vector<Case> cases = {
        {{0, 59}, {OPRT_OK, OPRT_COM_ERROR}},
        {{0, 60}, {OPRT_OK, OPRT_OK}},
        {{0, 59, 60}, {OPRT_OK, OPRT_COM_ERROR, OPRT_COM_ERROR}}, // a refused call moves the window too
    };
    TIME_T base = kNoon;
    for (const auto& c : cases) {
        // Each case starts 1000 s past the previous one, well beyond the 60 s window.
        base += 1000;
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            // Motion calls run at base + offset and generic calls at base + 500 + offset, so the
            // two windows never share an instant. In the third case the refused call at +59 moves
            // the window, so +60 is only 1 s later and is refused too.
            g_now = base + c.offsets[i];
            EXPECT_EQ(c.want[i], motion()) << "motion call " << i << " at +" << c.offsets[i];
            g_now = base + 500 + c.offsets[i];
            EXPECT_EQ(c.want[i], generic(NOTIFICATION_NAME_MOTION)) << "generic call " << i;
        }
    }
    // The fifth refusal in a row is recorded as too fast; other names are never limited.
    base += 1000;
    g_now = base;
    // Opens a fresh motion window at base; the seq_text call after it drains its words.
    ASSERT_EQ(OPRT_OK, motion());
    seq_text();
    ipc_sdk_ctl()->motion_window.refusals = 0; // the count runs on across passes
    // Refusals come at base + 1 through base + 5, all inside the window; only the fifth records
    // too_fast.
    for (int i = 1; i <= 5; ++i) {
        g_now = base + i;
        EXPECT_EQ(OPRT_COM_ERROR, motion());
        EXPECT_EQ(i == 5, seq_text().find("too_fast") != std::string::npos) << "refusal " << i;
    }
    // Three human calls at the same instant all pass, because only the motion name is limited.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(OPRT_OK, generic(NOTIFICATION_NAME_HUMAN));
    }
    // The windows are separate: the generic one was last used 500 s away.
    EXPECT_EQ(OPRT_OK, generic(NOTIFICATION_NAME_MOTION));
}

TEST_F(Notify, MotionRetrySendsOnlyItsOwnUploadAndThePictureDecrypts)
{
    const std::string pic = picture();
    ASSERT_GT(pic.size(), 1000U);
    // The first report fails, so the service uploads a second time and reports only that second
    // upload.
    world_.fail_reports = 1;
    // The picture is passed as a copy, so the decrypt check compares against the untouched pic.
    std::string buf = pic;
    ASSERT_EQ(OPRT_OK, ravu_ipc_notify_motion_detect(buf.data(), buf.size(), NOTIFICATION_CONTENT_JPEG));
    ASSERT_EQ(2U, world_.puts.size());
    ASSERT_EQ(1U, world_.reports.size());
    EXPECT_EQ(NOTIFY_DP_MOTION, world_.reports[0].dp);
    EXPECT_EQ("image/jpeg", world_.puts[1].content_type);
    const auto files = files_of(world_.reports[0].text);
    ASSERT_EQ(1U, files.size()) << world_.reports[0].text;
    EXPECT_EQ("/detect/" + world_.puts[1].file, files[0].first);
    EXPECT_EQ(16U, files[0].second.size());
    // The key is 16 lowercase hex digits.
    EXPECT_EQ(std::string::npos, files[0].second.find_first_not_of("0123456789abcdef"));
    // The stored body is encrypted; Python decrypts it with the key named in the message.
    EXPECT_EQ(pic, media_test::python_decrypt_picture(world_.puts[1].data, files[0].second));
    // The content key and the message are kept out of the log.
    EXPECT_FALSE(media_test::LogCapture::has(files[0].second));
}

TEST_F(Notify, DoorbellSendsEventThenPresignedUrlAndRetriesTheUpload)
{
    std::string pic(500, 'j');
    // Two failed uploads and then a success: failed uploads are not recorded, so one put remains.
    world_.fail_puts = 2;
    ASSERT_EQ(OPRT_OK, ravu_ipc_notify_door_bell_press(pic.data(), pic.size(), NOTIFICATION_CONTENT_JPEG));
    EXPECT_EQ(std::vector<std::string>{"doorbell/jpeg"}, world_.doorbells);
    ASSERT_EQ(1U, world_.puts.size());
    // The body arrives unchanged, as the existing comment says.
    EXPECT_EQ(pic, world_.puts[0].data); // unencrypted: the phone reads it through the URL
    ASSERT_EQ(1U, world_.reports.size());
    EXPECT_EQ(NOTIFY_DP_DOORBELL, world_.reports[0].dp);
    // The URL uses the bucket-as-host form and points under /detect/.
    EXPECT_EQ(0U, world_.reports[0].text.find("https://cam-bucket.s3.storage.test/detect/"));
    EXPECT_FALSE(media_test::LogCapture::has("X-Amz-Signature"));
    EXPECT_FALSE(media_test::LogCapture::has("s3-session-token"));

    // A failed event ends the call before any upload; three failed uploads send nothing.
    world_.fresh();
    seq_text();
    // The failed event's -9 is passed back to the caller, and mq43_err is recorded.
    world_.fail_doorbell = 1;
    EXPECT_EQ(-9, ravu_ipc_notify_door_bell_press(pic.data(), pic.size(), NOTIFICATION_CONTENT_JPEG));
    EXPECT_NE(std::string::npos, seq_text().find("mq43_err"));
    // Three failures use up every attempt, so the call fails with NOTIFY_ERR_PUT and nothing is
    // reported.
    world_.fail_puts = 3;
    EXPECT_EQ(NOTIFY_ERR_PUT,
              ravu_ipc_notify_door_bell_press(pic.data(), pic.size(), NOTIFICATION_CONTENT_JPEG));
    EXPECT_TRUE(world_.puts.empty() && world_.reports.empty());
}

// A report that did not go out is a failure for its caller, and the log
// tells of no upload that did not happen.
TEST_F(Notify, UnsentReportsAreFailuresAndLogNoUpload)
{
    std::string pic(500, 'j');
    struct Case {
        const char* what;
        int fail_puts;
        int fail_reports;
        OPERATE_RET want;
    };
    for (const Case& c :
         {Case{"data point refused", 0, 1, -7}, Case{"every upload failed", 3, 0, NOTIFY_ERR_PUT}}) {
        SCOPED_TRACE(c.what);
        world_.fresh();
        media_test::LogCapture::clear();
        world_.fail_puts = c.fail_puts;
        world_.fail_reports = c.fail_reports;
        EXPECT_EQ(c.want, ravu_ipc_notify_with_event(pic.data(), static_cast<UINT_T>(pic.size()),
                                                     NOTIFICATION_CONTENT_JPEG, NOTIFICATION_NAME_HUMAN));
        // Empty in both cases: a refused report is never recorded, and a failed upload is never
        // reported.
        EXPECT_TRUE(world_.reports.empty());

        world_.fresh();
        media_test::LogCapture::clear();
        world_.fail_puts = c.fail_puts;
        world_.fail_reports = c.fail_reports;
        EXPECT_EQ(c.want, ravu_ipc_notify_door_bell_press(pic.data(), pic.size(), NOTIFICATION_CONTENT_JPEG));
        EXPECT_TRUE(world_.reports.empty());
        EXPECT_FALSE(media_test::LogCapture::has("send dp done")) << "data point 154 was not sent";
    }
    // Sent: success, and the log says so.
    world_.fresh();
    media_test::LogCapture::clear();
    EXPECT_EQ(OPRT_OK, ravu_ipc_notify_with_event(pic.data(), static_cast<UINT_T>(pic.size()),
                                                  NOTIFICATION_CONTENT_JPEG, NOTIFICATION_NAME_HUMAN));
    EXPECT_EQ(OPRT_OK, ravu_ipc_notify_door_bell_press(pic.data(), pic.size(), NOTIFICATION_CONTENT_JPEG));
    // One report from each of the two calls.
    EXPECT_EQ(2U, world_.reports.size());
    EXPECT_TRUE(media_test::LogCapture::has("send dp done"));
}

TEST_F(Notify, MessageTextsParse)
{
    void* msg = nullptr;
    // The returned size is 68 plus 289 per unit; a change to the record's layout changes it.
    ASSERT_EQ(2 * 289 + 68, notification_message_malloc(2, &msg));
    auto* m = static_cast<NOTIFICATION_MESSAGE*>(msg);
    const NOTIFY_GENERIC_TEXT_S ext = {"ipc_motion", "image", "resources", "\"ext\":{}"};
    // With no units, the bucket and files are empty.
    EXPECT_EQ(R"({"v":"3.0","bucket":"","files":[]})", notify_message_text(m, nullptr));
    std::snprintf(m->bucket, sizeof m->bucket, "cam-bucket");
    std::snprintf(m->unit[0].key, sizeof m->unit[0].key, "0123456789abcdef");
    std::snprintf(m->unit[0].info, sizeof m->unit[0].info, "/detect/1.jpeg");
    // Unit 1 has no key, so its pair carries an empty string.
    std::snprintf(m->unit[1].info, sizeof m->unit[1].info, "/detect/1.media");
    m->count = 2;
    const std::string plain = notify_message_text(m, nullptr);
    EXPECT_EQ(R"({"v":"3.0","bucket":"cam-bucket","files":[["/detect/1.jpeg","0123456789abcdef"],)"
              R"(["/detect/1.media",""]]})",
              plain);
    // With ext, the extra text comes straight after the bucket, followed by cmd, type, with and
    // files.
    const std::string generic = notify_message_text(m, &ext);
    EXPECT_EQ(0U,
              generic.find(R"({"v":"3.0","bucket":"cam-bucket","ext":{},"cmd":"ipc_motion","type":"image",)"
                           R"("with":"resources","files":[)"))
        << generic;
    // Quotes in stored members stay inside their strings.
    std::snprintf(m->unit[1].info, sizeof m->unit[1].info, "/detect/\"x\\.media");
    for (const auto& t : {notify_message_text(m, nullptr), notify_message_text(m, &ext)}) {
        EXPECT_TRUE(parses(t)) << t;
    }
    EXPECT_EQ(OPRT_OK, notification_message_free(msg));
    // Freeing null is reported as an error.
    EXPECT_EQ(OPRT_COM_ERROR, notification_message_free(nullptr));
}

TEST_F(Notify, WithTextTable)
{
    struct Case {
        const char* extra;
        std::vector<TEXT_KV_T> texts;
        const char* want;
    };
    // Rows check the extra text placed before the padding, a null or empty extra giving the
    // padding alone, two keys in order, an overwritten row (see below) and a 15-digit value.
    const std::vector<Case> cases = {
        {"\"a\":1", {}, R"("a":1,"padding":{})"},
        {nullptr, {{NOTIFY_TEXT_KEY_POWER, "80"}}, R"("padding":{"power":"80"})"},
        {"", {{NOTIFY_TEXT_KEY_POWER, "80"}}, R"("padding":{"power":"80"})"},
        {"\"a\":1",
         {{NOTIFY_TEXT_KEY_POWER, "80"}, {NOTIFY_TEXT_KEY_TEMPERATURE, "21.5"}},
         R"("a":1,"padding":{"power":"80","temperature":"21.5"})"},
        {nullptr, {{NOTIFY_TEXT_KEY_POWER, "x"}, {NOTIFY_TEXT_KEY_POWER, "1"}}, R"("padding":{"power":"1"})"},
        {nullptr,
         {{NOTIFY_TEXT_KEY_TEMPERATURE, "123456789012345"}},
         R"("padding":{"temperature":"123456789012345"})"},
    };
    for (const auto& c : cases) {
        // Room for one entry more than the row uses, so even the empty row has an entry.
        std::vector<char> mem(sizeof(NOTIFY_TEXT_T) + (c.texts.size() + 1) * sizeof(TEXT_KV_T), 0);
        auto* t = reinterpret_cast<NOTIFY_TEXT_T*>(mem.data());
        t->text_cnt = static_cast<INT_T>(c.texts.size());
        for (size_t i = 0; i < c.texts.size(); ++i) {
            t->text[i] = c.texts[i];
        }
        // This picks the two-power row and turns its first key into 2, which the table does not
        // know. The row therefore checks that the unknown key's "x" is dropped, leaving power "1".
        if (c.texts.size() == 2 && std::strcmp(c.texts[0].value, "x") == 0) {
            const INT_T unknown = 2; // a key the table does not know
            std::memcpy(&t->text[0].key, &unknown, sizeof unknown);
        }
        const std::string got = notify_text_extra(c.extra, t);
        EXPECT_EQ(c.want, got);
        EXPECT_TRUE(parses("{" + got + "}")) << got;
    }
    // A 16-byte value without its NUL is read to 15 characters.
    TEXT_KV_T full{NOTIFY_TEXT_KEY_POWER, {}};
    // The 16-byte value is filled completely, leaving no terminating NUL.
    std::memset(full.value, '9', sizeof full.value);
    std::vector<char> mem(sizeof(NOTIFY_TEXT_T) + sizeof(TEXT_KV_T), 0);
    auto* t = reinterpret_cast<NOTIFY_TEXT_T*>(mem.data());
    t->text_cnt = 1;
    t->text[0] = full;
    // Only 15 of the 16 nines are read.
    EXPECT_EQ(R"("padding":{"power":"999999999999999"})", notify_text_extra(nullptr, t));

    // End to end: the sent message carries the padding and the caller's text is put back.
    std::string pic(100, 'p');
    std::vector<char> nmem;
    NOTIFICATION_DATA_GENERIC_T* n = generic_of(&nmem, NOTIFICATION_NAME_DOORBELL, 1);
    n->unit[0] = {reinterpret_cast<BYTE_T*>(pic.data()), 100, "", NOTIFICATION_CONTENT_JPEG};
    // With no texts, the padding is an empty object.
    t->text_cnt = 0;
    ASSERT_EQ(OPRT_OK, ravu_ipc_notify_with_text(n, t));
    // generic_of zeroed extra_data, and it is null again after the call.
    EXPECT_EQ(nullptr, n->extra_data);
    ASSERT_EQ(1U, world_.reports.size());
    // The doorbell name gives the ipc_doorbell cmd, and the padding comes right before it.
    EXPECT_NE(std::string::npos, world_.reports[0].text.find(R"("padding":{},"cmd":"ipc_doorbell")"));
}

TEST_F(Notify, UploadKindsAndContentAcceptance)
{
    const std::string pic = picture();
    const std::string media(300, 'm');
    void* msg = nullptr;
    // malloc returns the nonzero size on success.
    ASSERT_NE(0, notification_message_malloc(3, &msg));
    // With an empty key, the service picks its own key and stores it in unit[0].key, which the
    // decrypt below uses.
    ASSERT_EQ(OPRT_OK, notification_content_upload_from_buffer_generic(
                           kNoon, "jpeg", pic.data(), static_cast<INT_T>(pic.size()), "", msg));
    ASSERT_EQ(OPRT_OK, notification_content_upload_from_buffer_generic(kNoon, "media", media.data(), 300,
                                                                       "mediaKey01234567", msg));
    ASSERT_EQ(OPRT_OK, notification_content_upload_from_buffer_generic(kNoon, "pcm", media.data(), 300,
                                                                       "pcmKey0123456789", msg));
    const auto* m = static_cast<NOTIFICATION_MESSAGE*>(msg);
    ASSERT_EQ(3, m->count);
    ASSERT_EQ(3U, world_.puts.size());
    EXPECT_EQ(pic, media_test::python_decrypt_picture(world_.puts[0].data, m->unit[0].key));
    // The first object of this second is named by the time and the suffix alone.
    EXPECT_EQ("1798200000.jpeg", world_.puts[0].file);
    EXPECT_EQ("image/jpeg", world_.puts[0].content_type);
    // The media body is stored exactly as given.
    EXPECT_EQ(media, world_.puts[1].data);
    // pcm content goes up as media/av.
    EXPECT_EQ("media/av", world_.puts[2].content_type);
    EXPECT_STREQ("mediaKey01234567", m->unit[1].key);
    EXPECT_STREQ("pcmKey0123456789", m->unit[2].key);
    // The record is full: a fourth upload is refused instead of written past it.
    EXPECT_EQ(NOTIFY_ERR_PACK, notification_content_upload_from_buffer_generic(kNoon, "media", media.data(),
                                                                               300, "mediaKey01234567", msg));
    // Frees the full three-unit record before the acceptance checks start again with a new one.
    notification_message_free(msg);

    ASSERT_NE(0, notification_message_malloc(1, &msg));
    // Clears bit 2; notification_set_io is then called with the same io table.
    world_.store.msg_type = 1 | 4;
    notification_set_io(notification_io()); // fetch again with the new acceptance
    world_.puts.clear();
    // With bit 2 cleared, pcm is refused as a kind; the unknown gif suffix gets the same error,
    // even with a null key.
    EXPECT_EQ(NOTIFY_ERR_KIND, notification_content_upload_from_buffer_generic(kNoon, "pcm", media.data(),
                                                                               300, "pcmKey0123456789", msg));
    EXPECT_EQ(NOTIFY_ERR_KIND,
              notification_content_upload_from_buffer_generic(kNoon, "gif", media.data(), 300, nullptr, msg));
    // A null data pointer is a parameter error.
    EXPECT_EQ(OPRT_INVALID_PARM,
              notification_content_upload_from_buffer(kNoon, "jpeg", nullptr, 3, TRUE, msg));
    EXPECT_TRUE(world_.puts.empty());
    // Refused uploads add no unit to the record.
    EXPECT_EQ(0, static_cast<NOTIFICATION_MESSAGE*>(msg)->count);
    notification_message_free(msg);
}

// Object names across second boundaries: the first object of each second is
// "<time>.<suffix>", later ones of that second "<time>_<n>.<suffix>" from 1;
// the count starts again with every new second.
TEST_F(Notify, ObjectNamesCountWithinEachSecondAndStartAgainInTheNext)
{
    const std::string media(300, 'm');
    const struct {
        TIME_T at;
        const char* suffix;
        const char* name;
    } rows[] = {
        {kNoon, "jpeg", "1798200000.jpeg"},       {kNoon, "media", "1798200000_1.media"},
        {kNoon, "jpeg", "1798200000_2.jpeg"},     {kNoon + 1, "jpeg", "1798200001.jpeg"},
        {kNoon + 1, "jpeg", "1798200001_1.jpeg"}, {kNoon + 2, "media", "1798200002.media"},
        {kNoon + 5, "jpeg", "1798200005.jpeg"},   {kNoon + 5, "jpeg", "1798200005_1.jpeg"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        void* msg = nullptr;
        // Each row uses a new record, yet the _n count carries over within a second, so the count
        // is kept by the service and not in the message.
        ASSERT_NE(0, notification_message_malloc(1, &msg));
        world_.puts.clear();
        // The service's clock is set to the upload's own time.
        g_now = r.at;
        EXPECT_EQ(OPRT_OK, notification_content_upload_from_buffer_generic(r.at, r.suffix, media.data(), 300,
                                                                           "mediaKey01234567", msg));
        ASSERT_EQ(1U, world_.puts.size());
        EXPECT_EQ(r.name, world_.puts[0].file);
        notification_message_free(msg);
    }
}

TEST_F(Notify, ConfigurationCacheOnTheClock)
{
    void* msg = nullptr;
    ASSERT_NE(0, notification_message_malloc(8, &msg));
    auto upload = [&] {
        // The count is reset on each call, so the 8-unit record never fills.
        static_cast<NOTIFICATION_MESSAGE*>(msg)->count = 0;
        return notification_content_upload_from_buffer(g_now, "jpeg", "abc", 3, FALSE, msg);
    };
    ASSERT_EQ(OPRT_OK, upload());
    EXPECT_EQ(1, world_.fetches);
    // The CA is requested for the virtual host, bucket.endpoint.
    EXPECT_EQ(std::vector<std::string>{"cam-bucket.s3.storage.test"}, world_.ca_hosts);
    // 599 s after the fetch the cache still serves; at 600 s it fetches again.
    g_now = kNoon + 599;
    ASSERT_EQ(OPRT_OK, upload());
    EXPECT_EQ(1, world_.fetches);
    g_now = kNoon + 600;
    ASSERT_EQ(OPRT_OK, upload());
    EXPECT_EQ(2, world_.fetches);
    // A clock set back fetches again.
    g_now = kNoon;
    // kNoon is earlier than the last fetch at kNoon + 600, so the service fetches again.
    ASSERT_EQ(OPRT_OK, upload());
    EXPECT_EQ(3, world_.fetches);

    // For azure the endpoint starts with a dot, so the host is the ak followed by it:
    // camacct.blob.storage.test.
    set_store(&world_.store, "azure");
    std::snprintf(world_.store.ak, sizeof world_.store.ak, "camacct");
    std::snprintf(world_.store.endpoint, sizeof world_.store.endpoint, ".blob.storage.test");
    // Installing the io table again makes the next upload fetch the azure configuration, as the CA
    // host below shows.
    notification_set_io(notification_io());
    ASSERT_EQ(OPRT_OK, upload());
    EXPECT_EQ("camacct.blob.storage.test", world_.ca_hosts.back());
    notification_message_free(msg);
}

// Two fixed instants per provider, each URL judged by the independent signers.
TEST_F(Notify, PresignedUrlsAcceptedByIndependentSigners)
{
    struct Case {
        const char* provider;
        const char* ak;
        const char* endpoint;
        const char* token;
    };
    // 2000 slashes plus "+=", used in the row with a null token to check encoding of a long token
    // full of reserved characters.
    const std::string long_token = std::string(2000, '/') + "+=";
    const std::vector<Case> cases = {
        {"s3", "AKIDS3TEST0001", "s3.storage.test", "s3-session-token+0001=="},
        {"s3", "AKIDS3TEST0001", "s3.storage.test", nullptr},
        {"oss", "OSSAK0001", "oss.storage.test", "oss-sts-token-0001"},
        {"azure", "camacct", ".blob.storage.test", "?sv=2020-08-04&ss=b&sig=c2FzLXNpZw%3D%3D"},
    };
    for (const TIME_T now : {static_cast<TIME_T>(1709208000), kNoon}) {
        for (const auto& c : cases) {
            CLOUD_CONFIG_S cfg{};
            set_store(&cfg, c.provider);
            std::snprintf(cfg.ak, sizeof cfg.ak, "%s", c.ak);
            std::snprintf(cfg.endpoint, sizeof cfg.endpoint, "%s", c.endpoint);
            std::snprintf(cfg.token, sizeof cfg.token, "%s",
                          c.token != nullptr ? c.token : long_token.c_str());
            // The object is named by the signing instant.
            std::snprintf(cfg.object, sizeof cfg.object, "/detect/%u.jpeg", static_cast<UINT_T>(now));
            const std::string url = notify_presigned_url(&cfg, now);
            ASSERT_FALSE(url.empty()) << c.provider;
            // The check-url request: the store's fields, the URL, the provider and the "now" set
            // by verdict.
            cJSON* req = cJSON_CreateObject();
            cJSON* store = cJSON_AddObjectToObject(req, "store");
            for (const auto& [k, v] :
                 std::vector<std::pair<const char*, const char*>>{{"ak", cfg.ak},
                                                                  {"sk", cfg.sk},
                                                                  {"token", cfg.token},
                                                                  {"bucket", cfg.bucket},
                                                                  {"endpoint", cfg.endpoint},
                                                                  {"region", cfg.region},
                                                                  {"object", cfg.object}}) {
                cJSON_AddStringToObject(store, k, v);
            }
            cJSON_AddStringToObject(req, "url", url.c_str());
            cJSON_AddStringToObject(req, "provider", c.provider);
            // Replaces "now", writes the request to a temporary file, passes its contents as one
            // quoted shell argument, and returns the tool's output.
            auto verdict = [&](TIME_T at) {
                cJSON_DeleteItemFromObject(req, "now");
                cJSON_AddNumberToObject(req, "now", static_cast<double>(at));
                char* text = cJSON_PrintUnformatted(req);
                ravu_test::TempDir dir("/tmp/ravu_url_");
                ravu_test::write_file(dir.file("req.json"), text);
                std::free(text);
                return ravu_test::run_command(std::string(RAVU_PYTHON) + " " +
                                              cloudtest::tool("cloud_storage.py") + " check-url \"$(cat " +
                                              dir.file("req.json") + ")\"");
            };
            // 60 s after signing the URL is still accepted; for s3 and oss, 61 s is refused as
            // expired. Expiry is not checked for azure.
            EXPECT_NE(std::string::npos, verdict(now + 60).find("\"ok\": true")) << c.provider << " " << url;
            if (std::strcmp(c.provider, "azure") != 0) {
                EXPECT_NE(std::string::npos, verdict(now + 61).find("expired")) << c.provider;
            }
            cJSON_Delete(req);
        }
    }
}

TEST_F(Notify, UrlEncodingRules)
{
    std::array<CHAR_T, 64> out{};
    // A space becomes %20 and a slash %2F; the 9 characters fit the limit of 16.
    EXPECT_EQ(0, aos_url_encode(out.data(), "a b/c", 16));
    EXPECT_STREQ("a%20b%2Fc", out.data());
    // An empty input with a limit of 0 succeeds and gives an empty string.
    EXPECT_EQ(0, aos_url_encode(out.data(), "", 0));
    EXPECT_STREQ("", out.data());
    // "x" needs one character and the limit is 0, so the call fails.
    EXPECT_EQ(-1, aos_url_encode(out.data(), "x", 0));
    // "abcd" needs 4 characters and the limit is 3: the call fails, and out keeps the 3 characters
    // that fit.
    EXPECT_EQ(-1, aos_url_encode(out.data(), "abcd", 3));
    EXPECT_STREQ("abc", out.data());
}

} // namespace

} // namespace notify_test
