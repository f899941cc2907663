/*
 * Drives the transfer module as a phone would. App is a process-wide sink, installed as the
 * module's event and talk-audio callbacks, that records what arrives and fills some queries with
 * fixed answers. Free helpers build login frames and commands in the wire layout, split replies
 * into 32-bit words and load the expected rows from a JSON file. ModuleEnv writes the device state
 * the module reads at init: database, device id, local key and P2P credentials. It then starts the
 * module, logs sessions in through its engine and reads replies. Its constructor clears App, and
 * its destructor quits the module only after a start succeeded.
 */
#include "module_env.h"

#include "../cloud/cloud_test_env.h"
#include "common/wait_until.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"
#include "device_env.h"
#include "platform/resolver.h"
#include "rtc/transfer/phone/p2p_credentials.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace transfertest
{

App& App::get()
{
    // A function-local static, so the static callbacks reach the same instance through get().
    static App a;
    return a;
}

void App::clear()
{
    std::lock_guard<std::mutex> lock(m_);
    events_.clear();
    heard_.clear();
}

// The frame's format fields and bytes are copied into the record, so nothing refers to the
// module's buffer afterwards.
VOID_T App::on_audio(TRANSFER_AUDIO_FRAME_S* f, UINT_T)
{
    App& a = get();
    std::lock_guard<std::mutex> lock(a.m_);
    a.heard_.push_back({static_cast<int>(f->audio_codec), f->audio_sample, f->audio_databits,
                        f->audio_channel, std::vector<uint8_t>(f->p_audio_buf, f->p_audio_buf + f->buf_len)});
}

std::vector<Heard> App::heard()
{
    std::lock_guard<std::mutex> lock(m_);
    return heard_;
}

std::vector<Event> App::events()
{
    std::lock_guard<std::mutex> lock(m_);
    return events_;
}

std::vector<int> App::ids()
{
    std::vector<int> out;
    for (const Event& e : events()) {
        out.push_back(e.id);
    }
    return out;
}

// Waits up to ten seconds for at least n events in all since the last clear.
bool App::wait_events(size_t n)
{
    return ravu_test::wait_until([&] { return events().size() >= n; }, std::chrono::seconds(10));
}

INT_T App::on_event(TRANSFER_EVENT_E event, VOID_T* args)
{
    App& a = get();
    Event e{event, {}};
    // Copies the first n 32-bit words of args into the event.
    auto take = [&](size_t n) {
        e.words.resize(n);
        std::memcpy(e.words.data(), args, n * 4);
    };
    switch (event) {
    case TRANS_ABILITY_QUERY: {
        take(2);
        // The fixed answer is written after take, so the recorded event keeps the module's
        // original value.
        static_cast<uint32_t*>(args)[1] = 0x77;
        break;
    }
    case TRANS_PLAYBACK_QUERY_MONTH_SIMPLIFY: {
        auto* w = static_cast<uint32_t*>(args);
        take(4);
        // Written after the copy too, so the event holds what the module sent.
        w[3] = 0x00050003; // days with recordings
        break;
    }
    case TRANS_PLAYBACK_QUERY_DAY_TS: {
        auto* q = static_cast<C2C_TRANS_QUERY_PB_DAY_RESP*>(args);
        // Records the query's four fields. When day_fragments is n >= 0, it answers with a
        // malloc'd array: a count word plus n three-word entries (hence 4 + 12n bytes), entry i
        // holding i+1 and the pair 1000+i, 2000+i. When day_fragments is -1, alarm_arr is left
        // untouched.
        e.words = {q->channel, q->year, q->month, q->day};
        const int n = a.day_fragments;
        if (n >= 0) {
            auto* arr = static_cast<PLAY_BACK_ALARM_INFO_ARR*>(std::malloc(4 + 12 * static_cast<size_t>(n)));
            arr->file_count = static_cast<UINT_T>(n);
            for (int i = 0; i < n; ++i) {
                arr->file_arr[i] = {static_cast<UINT_T>(i + 1), {1000u + i, 2000u + i}};
            }
            q->alarm_arr = arr;
        }
        break;
    }
    case TRANS_LIVE_VIDEO_CLARITY_SET:
        take(1);
        break;
    case TRANS_PLAYBACK_START_TS:
        take(4);
        break;
    case TRANS_DOWNLOAD_START:
        take(3);
        break;
    case TRANS_LIVE_VIDEO_START:
    case TRANS_LIVE_VIDEO_STOP:
        take(2);
        break;
    default:
        take(1);
        break;
    }
    {
        std::lock_guard<std::mutex> lock(a.m_);
        a.events_.push_back(e);
    }
    // The hook runs outside the lock, so it may call events() itself.
    if (a.on_recorded) {
        a.on_recorded(e);
    }
    // Only a download start can be refused, and only while refuse_download is set.
    return event == TRANS_DOWNLOAD_START && a.refuse_download ? -1 : 0;
}

std::string md5_login_hex(const std::string& passwd, const std::string& local_key)
{
    // MD5 of password, "||", local key, returned as 32 lowercase hex digits.
    const std::string text = passwd + "||" + local_key;
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    std::string hex;
    char b[3];
    for (unsigned char v : d) {
        std::snprintf(b, sizeof b, "%02x", v);
        hex += b;
    }
    return hex;
}

Bytes login_frame(const LoginOptions& o)
{
    // 104-byte frame: mark at 0, request id 7 at 4, user in a 32-byte field at 8, hash in a
    // 64-byte field at 40.
    Bytes f(104, 0);
    std::memcpy(f.data(), &o.mark, 4);
    const int32_t req = 7;
    std::memcpy(f.data() + 4, &req, 4);
    std::string hash = o.hash ? *o.hash : md5_login_hex(o.passwd, kLocalKey);
    // o.hash replaces the computed hash; upper then forces uppercase hex on either.
    if (o.upper) {
        for (char& c : hash) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    std::memcpy(f.data() + 8, o.user.data(), std::min<size_t>(o.user.size(), 32));
    std::memcpy(f.data() + 40, hash.data(), std::min<size_t>(hash.size(), 64));
    // Fills the rest of both fields with 'x' so neither string has a nul inside its field; the
    // user must fit in 32 bytes and the hash in 64.
    if (o.no_nul) {
        std::memset(f.data() + 8 + o.user.size(), 'x', 32 - o.user.size());
        std::memset(f.data() + 40 + hash.size(), 'x', 64 - hash.size());
    }
    // Resized last, so a test can cut the frame short or pad it with zeros.
    f.resize(o.bytes);
    return f;
}

Bytes command(uint16_t high, uint16_t low, const std::vector<uint32_t>& body, int32_t req_id, uint32_t mark)
{
    // A 20-byte head, then the body: mark, request id, type 0, the high and low 16-bit command
    // halves at 12 and 14, and the body length in bytes at 16. Example: three body words give len
    // 12 and a 32-byte command.
    Bytes c(20 + body.size() * 4, 0);
    const uint32_t type = 0;
    const uint32_t len = static_cast<uint32_t>(body.size() * 4);
    std::memcpy(c.data(), &mark, 4);
    std::memcpy(c.data() + 4, &req_id, 4);
    std::memcpy(c.data() + 8, &type, 4);
    std::memcpy(c.data() + 12, &high, 2);
    std::memcpy(c.data() + 14, &low, 2);
    std::memcpy(c.data() + 16, &len, 4);
    if (!body.empty()) {
        std::memcpy(c.data() + 20, body.data(), len);
    }
    return c;
}

std::vector<uint32_t> words(const Bytes& b)
{
    // Trailing bytes past a multiple of four are dropped.
    std::vector<uint32_t> w(b.size() / 4);
    if (!w.empty()) {
        std::memcpy(w.data(), b.data(), w.size() * 4);
    }
    return w;
}

std::vector<GoldenRow> golden_rows()
{
    std::vector<GoldenRow> out;
    std::ifstream in(std::string(RAVU_SOURCE_DIR) + "/tests/rtc/transfer_golden.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing or empty file fails to parse; the loops then see no rows and the expectation below
    // flags it.
    cJSON* doc = cJSON_Parse(text.c_str());
    const auto numbers = [](const cJSON* arr) {
        std::vector<uint32_t> v;
        const cJSON* n = nullptr;
        cJSON_ArrayForEach(n, arr)
        {
            // JSON numbers arrive as doubles and are cast to 32-bit words.
            v.push_back(static_cast<uint32_t>(n->valuedouble));
        }
        return v;
    };
    const cJSON* row = nullptr;
    cJSON_ArrayForEach(row, cJSON_GetObjectItem(doc, "rows"))
    {
        GoldenRow r;
        r.name = cJSON_GetObjectItem(row, "name")->valuestring;
        r.high = static_cast<uint16_t>(cJSON_GetObjectItem(row, "high")->valueint);
        r.low = static_cast<uint16_t>(cJSON_GetObjectItem(row, "low")->valueint);
        r.body = numbers(cJSON_GetObjectItem(row, "body"));
        r.reply = numbers(cJSON_GetObjectItem(row, "reply"));
        const cJSON* e = nullptr;
        cJSON_ArrayForEach(e, cJSON_GetObjectItem(row, "events"))
        {
            std::vector<uint32_t> w = numbers(e);
            // The first number of each events entry is the event id; the rest are its words.
            r.events.push_back({static_cast<int>(w[0]), std::vector<uint32_t>(w.begin() + 1, w.end())});
        }
        out.push_back(std::move(r));
    }
    cJSON_Delete(doc);
    EXPECT_FALSE(out.empty()) << "no golden rows";
    return out;
}

std::string hex_of(const std::vector<uint32_t>& w)
{
    std::string out;
    char b[3];
    for (uint32_t v : w) {
        for (int i = 0; i < 4; ++i) {
            // Each word is printed low byte first, as it lies in memory on a little-endian host.
            // Example: 0x12345678 gives "78563412".
            std::snprintf(b, sizeof b, "%02x", (v >> (8 * i)) & 0xFF);
            out += b;
        }
    }
    return out;
}

ModuleEnv::ModuleEnv(const std::string& passwd, bool real_engine)
{
    // With real_engine, engine_ is left empty.
    if (!real_engine) {
        engine_ = std::make_unique<FakeEngine>();
    }
    cloudtest::base_up();
    SetLogManageAttr(LOG_LEVEL_TRACE);
    EXPECT_EQ(ws_db_init(kvtest::kDir, kvtest::kCallerKey, 16), OPRT_OK);
    GW_CNTL_S* gw = get_gw_cntl();
    std::snprintf(gw->gw_if.id, sizeof gw->gw_if.id, "%s", "devid0a1b2c3d");
    std::memset(&gw->gw_actv, 0, sizeof gw->gw_actv); // no cloud address: reports fail
    std::snprintf(gw->gw_actv.local_key, sizeof gw->gw_actv.local_key, "%s", kLocalKey);
    gw->gw_wsm.stat = GW_ACTIVED;
    const std::string info =
        R"({"type":4,"p2pId":"did-1,lic","crcKey":"crc9","initStr":"init9","p2pKey":"key9"})";
    // The + 1 stores the JSON with its terminating nul.
    wd_common_write("p2p_auth_info", reinterpret_cast<const BYTE_T*>(info.c_str()),
                    static_cast<UINT_T>(info.size() + 1));
    wd_common_write("p2p_type", reinterpret_cast<const BYTE_T*>("4"), 2);
    if (!passwd.empty()) {
        wd_common_write("p2p_pwd", reinterpret_cast<const BYTE_T*>(passwd.c_str()),
                        static_cast<UINT_T>(passwd.size() + 1));
    }
    // Resets the credentials' state, sets both transfer timing values and makes the credentials'
    // sleep hook a no-op.
    p2p_credentials_reset_state();
    transfer_set_detect_period_ms(10000);
    transfer_set_full_pause_ms(3000);
    p2p_credentials_set_sleep([](UINT_T) {});
    App::get().clear();
    // -1 leaves day queries without an array until a test sets a count.
    App::get().day_fragments = -1;
    media_test::LogCapture::clear();
}

ModuleEnv::~ModuleEnv()
{
    // Quit only after a successful start; the seams and the sleep hook are cleared before the
    // database closes.
    if (started_) {
        EXPECT_EQ(ravu_ipc_tranfser_quit(), 0);
    }
    transfer_set_seams(nullptr);
    p2p_credentials_set_sleep(nullptr);
    ws_db_uninit();
}

// Fills every module setting: G.711 µ-law talk audio at 8000 Hz and 16 bits, H.264 video enabled
// on channel 0 and audio on channel 9.
RAVU_IPC_TRANSFER_VAR_S ModuleEnv::var(UINT_T max_clients)
{
    RAVU_IPC_TRANSFER_VAR_S v{};
    v.on_rev_audio_cb = App::on_audio;
    v.on_event_cb = App::on_event;
    v.rev_audio_codec = RAVU_CODEC_AUDIO_G711U;
    v.audio_sample = 8000;
    v.audio_databits = 16;
    v.audio_channel = 0;
    v.max_client_num = max_clients;
    v.AVInfo.channel_enable[0] = TRUE;
    v.AVInfo.video_codec[0] = RAVU_CODEC_VIDEO_H264;
    v.AVInfo.video_fps[0] = 20;
    v.AVInfo.video_width[0] = 1280;
    v.AVInfo.video_height[0] = 720;
    v.AVInfo.video_bitrate[0] = 1024;
    v.AVInfo.channel_enable[9] = TRUE;
    v.AVInfo.audio_codec[9] = RAVU_CODEC_AUDIO_G711U;
    v.AVInfo.audio_sample[9] = 8000;
    v.AVInfo.audio_databits[9] = 16;
    v.AVInfo.audio_channel[9] = 0;
    return v;
}

OPERATE_RET ModuleEnv::start(UINT_T max_clients)
{
    return start(var(max_clients));
}

OPERATE_RET ModuleEnv::start(const RAVU_IPC_TRANSFER_VAR_S& v)
{
    const OPERATE_RET rc = ravu_ipc_tranfser_init(&v);
    // Once a start succeeds, started_ stays true through later failed starts, so the destructor
    // still quits.
    started_ = started_ || rc == 0;
    return rc;
}

bool ModuleEnv::login(int handle, const LoginOptions& o)
{
    engine_->write(handle, login_frame(o));
    // Logged in: a version request is answered; refused: the session closes.
    engine_->write(handle, command(10, 0, {}, 1));
    // Waits up to 15 seconds for the 24 bytes of the version reply or for a close.
    const bool answered = ravu_test::wait_until(
        [&] { return engine_->pending(handle) >= 24 || engine_->close_reason(handle) != 0; },
        std::chrono::seconds(15));
    if (!answered || engine_->close_reason(handle) != 0) {
        return false;
    }
    // Consumes the version reply so the next reply() starts at a head.
    engine_->read(handle, 24);
    return true;
}

int ModuleEnv::logged_in_session(const LoginOptions& o)
{
    const int h = engine_->offer();
    EXPECT_TRUE(login(h, o));
    return h;
}

Bytes ModuleEnv::reply(int handle, uint16_t high, uint16_t low, int32_t req_id)
{
    // Reads the 20-byte head and checks the mark, the request id, type 1 and both command halves,
    // then reads the w[4] body bytes the head announces.
    const Bytes head = engine_->read(handle, 20);
    if (head.size() != 20) {
        ADD_FAILURE() << "no reply to " << high << "/" << low;
        return {};
    }
    const std::vector<uint32_t> w = words(head);
    EXPECT_EQ(w[0], 0x12345678u);
    EXPECT_EQ(static_cast<int32_t>(w[1]), req_id);
    EXPECT_EQ(w[2], 1u);
    EXPECT_EQ(w[3] & 0xFFFF, high);
    EXPECT_EQ(w[3] >> 16, low);
    return engine_->read(handle, w[4]);
}

Bytes ModuleEnv::request(int handle, uint16_t high, uint16_t low, const std::vector<uint32_t>& body,
                         int32_t req_id)
{
    engine_->write(handle, command(high, low, body, req_id));
    return reply(handle, high, low, req_id);
}

void expect_row_events(const GoldenRow& r)
{
    // Waits for as many events as the row lists, then compares exactly; an extra event fails the
    // size check.
    ASSERT_TRUE(App::get().wait_events(r.events.size()));
    const std::vector<Event> got = App::get().events();
    ASSERT_EQ(got.size(), r.events.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, r.events[i].id) << i;
        EXPECT_EQ(got[i].words, r.events[i].words) << i;
    }
}

void station_online()
{
    // After the wifi reset, marks the network connection done and the gateway's external state
    // normal.
    devtest::wifi_reset();
    get_gw_cntl()->gw_wsm.nc_tp = GNC_CONN_DONE;
    set_gw_ext_stat(EXT_NORMAL_S);
}

void aim_channel_at_test_broker(const char* broker_key)
{
    GW_CNTL_S* gw = get_gw_cntl();
    std::snprintf(gw->gw_actv.key, sizeof gw->gw_actv.key, "%s", broker_key);
    std::snprintf(gw->gw_actv.mq_proto_url, sizeof gw->gw_actv.mq_proto_url, "%s", "broker.test");
    // broker.test resolves locally to the given address, so the channel needs no real DNS.
    plat_resolver_map("broker.test", 0x7F000001);
    station_online();
    devtest::set_station_ip("192.0.2.10");
}

} // namespace transfertest
