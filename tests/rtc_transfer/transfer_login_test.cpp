// Start-up, the listener's login and slots, secret mode, the detect thread
// and quit, over the fake engine.
#include "common/near_miss.h"
#include "common/wait_until.h"
#include "device_core/ws_db.h"
#include "module_env.h"
#include "rtc/transfer/ravu_ipc_transfer.h"
#include "rtc/transfer/transfer_internal.h"
#include "rtc/transfer/transfer_seams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace
{

using namespace transfertest;

TEST(TransferLogin, LoginTable)
{
    ModuleEnv env;
    ASSERT_EQ(env.start(), 0);
    struct Row {
        const char* name;
        LoginOptions o;
        bool ok;
    };
    // Each option set changes one field of the correct login, so each row isolates one check.
    LoginOptions upper;
    upper.upper = true;
    LoginOptions user;
    user.user = "adminx";
    LoginOptions mark;
    mark.mark = 0x12345679;
    LoginOptions pw;
    pw.passwd = "rv1a2b3d";
    LoginOptions no_nul;
    no_nul.no_nul = true;
    LoginOptions prefix;
    // The MD5 hex hash is 32 characters long; keeping the first 31 tests that the comparison
    // covers the whole length.
    prefix.hash = md5_login_hex(kPasswd, kLocalKey).substr(0, 31);
    const Row rows[] = {
        {"upper-case hash", upper, false},
        {"wrong user", user, false},
        {"wrong mark", mark, false},
        {"wrong password", pw, false},
        {"fields without NUL", no_nul, false},
        {"hash cut short", prefix, false},
        {"correct", {}, true},
    };
    // Each row logs in on a newly offered session; a refused login is expected to close with
    // reason 5 and an accepted one with 0.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const int h = env.engine().offer();
        EXPECT_EQ(env.login(h, r.o), r.ok);
        EXPECT_EQ(env.engine().close_reason(h), r.ok ? 0 : 5);
    }
    // Only the "correct" row adds a client.
    EXPECT_EQ(ravu_ipc_get_client_online_num(), 1);
    // The user name and the hash must match whole: each near miss is refused
    // and adds no client.
    for (const auto& m : ravu_test::near_misses(kUser)) {
        SCOPED_TRACE(std::string("user ") + m.kind);
        LoginOptions o;
        o.user = m.value;
        const int h = env.engine().offer();
        EXPECT_FALSE(env.login(h, o));
        EXPECT_EQ(env.engine().close_reason(h), 5);
    }
    // This repeats the near-miss check on the login hash itself.
    for (const auto& m : ravu_test::near_misses(md5_login_hex(kPasswd, kLocalKey))) {
        SCOPED_TRACE(std::string("hash ") + m.kind);
        LoginOptions o;
        o.hash = m.value;
        const int h = env.engine().offer();
        EXPECT_FALSE(env.login(h, o));
        EXPECT_EQ(env.engine().close_reason(h), 5);
    }
    // The near misses added no client, and the log never shows the password or the correct hash.
    EXPECT_EQ(ravu_ipc_get_client_online_num(), 1);
    EXPECT_EQ(env.log().find(md5_login_hex(kPasswd, kLocalKey)), std::string::npos);
    EXPECT_EQ(env.log().find(kPasswd), std::string::npos);
}

TEST(TransferLogin, PartialFrameAndVanishingClient)
{
    ModuleEnv env;
    ASSERT_EQ(env.start(), 0);
    // 60 bytes, then silence: refused after the 100 reads.
    const int h = env.engine().offer();
    // This sends a login frame cut to 60 bytes and nothing after it.
    LoginOptions part;
    part.bytes = 60;
    env.engine().write(h, login_frame(part));
    ASSERT_TRUE(env.engine().wait_closed(h));
    EXPECT_EQ(env.engine().close_reason(h), 5);
    EXPECT_NE(env.log().find("get userinfo timeout"), std::string::npos);

    // The client leaves during login: refused at once, the listener goes on.
    const int gone = env.engine().offer();
    env.engine().write(gone, Bytes(30, 1));
    env.engine().disconnect(gone);
    ASSERT_TRUE(env.engine().wait_closed(gone));
    EXPECT_EQ(env.engine().close_reason(gone), 5);
    EXPECT_NE(env.log().find("was close by client ret[-13]"), std::string::npos);
    env.logged_in_session();
}

TEST(TransferLogin, NoLoginWithoutAHeldPassword)
{
    // An empty password is given to the environment, so the store starts with none; the login
    // below also sends an empty password.
    ModuleEnv env(""); // no password was ever reported
    ASSERT_EQ(env.start(), 0);
    LoginOptions empty;
    empty.passwd = "";
    const int h = env.engine().offer();
    EXPECT_FALSE(env.login(h, empty));
    EXPECT_EQ(env.engine().close_reason(h), 5);

    // The permit stores one later: the next login reads it again.
    wd_common_write("p2p_pwd", reinterpret_cast<const BYTE_T*>(kPasswd), 9);
    // This login succeeds without a restart, so the stored password must be read again at login
    // time.
    env.logged_in_session();
}

TEST(TransferLogin, SeventhClientIsRefusedAndEachSlotReadsItsOwnReaderSlot)
{
    ModuleEnv env;
    // The full pause is set before the module starts.
    transfer_set_full_pause_ms(300);
    ASSERT_EQ(env.start(), 0);
    // Six phone sessions are logged in here; the seventh and eighth are both refused with reason
    // 4, and the client count stays at six.
    for (int i = 0; i < 6; ++i) {
        env.logged_in_session();
    }
    const int seventh = env.engine().offer();
    env.engine().write(seventh, login_frame({}));
    ASSERT_TRUE(env.engine().wait_closed(seventh));
    EXPECT_EQ(env.engine().close_reason(seventh), 4);
    // The next login is taken only after the pause (waited for, not timed).
    const int eighth = env.engine().offer();
    env.engine().write(eighth, login_frame({}));
    ASSERT_TRUE(env.engine().wait_closed(eighth));
    EXPECT_EQ(env.engine().close_reason(eighth), 4);
    EXPECT_EQ(ravu_ipc_get_client_online_num(), 6);

    // These are the expected reader slots for session slots 0 to 7; slot 7 has none (-1).
    const int expected[] = {5, 6, 7, 8, 9, 2, 3, -1};
    for (int slot = 0; slot < 8; ++slot) {
        EXPECT_EQ(p2p_session_reader_slot(slot), expected[slot]) << slot;
    }
    // The engine may hold the browser sessions besides the phones.
    EXPECT_EQ(env.engine().options().max_session_number, 6u + 4u);
}

// A login on the slot a client just left is taken once the slot is free:
// nothing of the old session (its command thread, the loop's pass) holds it.
TEST(TransferLogin, LoginOnAFreedSlotIsNotHeldByTheOldSession)
{
    ModuleEnv env;
    ASSERT_EQ(env.start(), 0);
    const int first = env.logged_in_session();
    // The first session lands in slot 0; a reference is kept so its fields can be watched after
    // the disconnect.
    P2P_SESSION_S& slot = p2p_ctl().sessions[0];
    ASSERT_EQ(slot.session, first);
    env.engine().disconnect(first);
    // Free again once its slot is free.
    ASSERT_TRUE(ravu_test::wait_until([&] { return slot.status == P2P_SESSION_FREE; }));
    const int second = env.engine().offer();
    EXPECT_TRUE(env.login(second));
    EXPECT_EQ(slot.session, second);
    EXPECT_EQ(ravu_ipc_get_client_online_num(), 1);
}

TEST(TransferLogin, SecretModeRefusesPhonesButHandsBrowsersOn)
{
    ModuleEnv env;
    std::atomic<int> handed{0};
    // A captureless lambda is needed so it can convert to the seam's function pointer; it reaches
    // the counter through this static pointer instead.
    static std::atomic<int>* s_handed = nullptr;
    s_handed = &handed;
    // The current seams are copied, only the browser hand-off is replaced, and the result is
    // installed before start so the module uses it.
    TRANSFER_SEAMS_S seams = *transfer_seams();
    seams.webrtc_create_session = [](INT_T, const CHAR_T*) -> INT_T {
        ++*s_handed;
        return 0;
    };
    transfer_set_seams(&seams);
    ASSERT_EQ(env.start(), 0);
    const int phone = env.logged_in_session();
    // Turning secret mode on closes the phone that is already logged in, with reason 11.
    ASSERT_EQ(ravu_ipc_tranfser_secret_mode(1), 0);
    ASSERT_TRUE(env.engine().wait_closed(phone));
    EXPECT_EQ(env.engine().close_reason(phone), 11);

    // A new phone offer is closed with reason 2 without any login frame being sent.
    const int refused = env.engine().offer();
    ASSERT_TRUE(env.engine().wait_closed(refused));
    EXPECT_EQ(env.engine().close_reason(refused), 2);

    // A browser offer is handed to the replaced seam once. The application gets
    // TRANS_LIVE_VIDEO_START with words {10, 2}, and the browser session stays open.
    const int browser = env.engine().offer(true);
    ASSERT_TRUE(ravu_test::wait_until([&] { return handed.load() == 1; }));
    ASSERT_TRUE(App::get().wait_events(1));
    const Event e = App::get().events().back();
    EXPECT_EQ(e.id, TRANS_LIVE_VIDEO_START);
    EXPECT_EQ(e.words, (std::vector<uint32_t>{10, 2}));
    EXPECT_EQ(env.engine().close_reason(browser), 0);

    // With secret mode off again, a phone can log in.
    ASSERT_EQ(ravu_ipc_tranfser_secret_mode(0), 0);
    env.logged_in_session();
}

TEST(TransferLogin, BrowserHandOffRefusedByTheServiceIsClosed)
{
    ModuleEnv env;
    TRANSFER_SEAMS_S seams = *transfer_seams();
    // When the hand-off returns -1, the browser session is closed with reason 7.
    seams.webrtc_create_session = [](INT_T, const CHAR_T*) -> INT_T { return -1; };
    transfer_set_seams(&seams);
    ASSERT_EQ(env.start(), 0);
    const int browser = env.engine().offer(true);
    ASSERT_TRUE(env.engine().wait_closed(browser));
    EXPECT_EQ(env.engine().close_reason(browser), 7);
}

TEST(TransferLogin, StalledSessionIsClosedByTheDetectThread)
{
    ModuleEnv env;
    // With a 1 ms detect period, a logged-in session that sends nothing is closed with reason 8
    // and "must close" is logged.
    transfer_set_detect_period_ms(1);
    ASSERT_EQ(env.start(), 0);
    const int h = env.logged_in_session();
    ASSERT_TRUE(env.engine().wait_closed(h));
    EXPECT_EQ(env.engine().close_reason(h), 8);
    EXPECT_NE(env.log().find("must close"), std::string::npos);
}

// This is a global so the captureless seam lambda can count each webrtc_audio_init call.
std::atomic<int> g_audio_inits{0};

TEST(TransferLogin, StartUpTranslatesAndLimits)
{
    ModuleEnv env;
    TRANSFER_SEAMS_S seams = *transfer_seams();
    seams.webrtc_audio_init = [](TRANSFER_REV_AUDIO_CB, TRANSFER_EVENT_CB, const IPC_MEDIA_INFO_S*) {
        ++g_audio_inits;
    };
    transfer_set_seams(&seams);
    g_audio_inits = 0;
    // The environment asks for 8 clients. The log reports the count as too big, then 7 sessions
    // log in, the next is refused with reason 4, and the engine is sized 7 + 4.
    RAVU_IPC_TRANSFER_VAR_S v = env.var(8);
    v.AVInfo.audio_sample[9] = 44100;
    // A null var and a var without on_event_cb are both refused with -2, and neither counts as a
    // start, since the start that follows returns 0.
    EXPECT_EQ(ravu_ipc_tranfser_init(nullptr), -2);
    RAVU_IPC_TRANSFER_VAR_S bad = v;
    bad.on_event_cb = nullptr;
    EXPECT_EQ(ravu_ipc_tranfser_init(&bad), -2);
    ASSERT_EQ(env.start(v), 0);
    EXPECT_NE(env.log().find("user set client count too big ,set to default"), std::string::npos);
    for (int i = 0; i < 7; ++i) {
        env.logged_in_session();
    }
    const int h = env.engine().offer();
    env.engine().write(h, login_frame({}));
    ASSERT_TRUE(env.engine().wait_closed(h));
    EXPECT_EQ(env.engine().close_reason(h), 4);
    EXPECT_EQ(env.engine().options().max_session_number, 7u + 4u);
    EXPECT_EQ(env.engine().inits(), 1);

    // A second start changes nothing: nothing is registered again.
    EXPECT_EQ(g_audio_inits.load(), 1);
    RAVU_IPC_TRANSFER_VAR_S other = v;
    other.on_event_cb = [](TRANSFER_EVENT_E, VOID_T*) -> INT_T { return 0; };
    // A second init, even with a different callback, returns -1 and logs that the module is
    // already started. Audio and the engine are not initialised again.
    EXPECT_EQ(ravu_ipc_tranfser_init(&other), -1);
    EXPECT_NE(env.log().find("The Transfer Module Is Inited"), std::string::npos);
    EXPECT_EQ(g_audio_inits.load(), 1);
    EXPECT_EQ(env.engine().inits(), 1);
    // Events still reach the first application.
    App::get().clear();
    // After the refused second init, the stream can still be closed, through the first
    // application's setup.
    ASSERT_EQ(ravu_ipc_p2p_stream_close(), 0);
    ASSERT_TRUE(App::get().wait_events(0));
}

TEST(TransferLogin, TranslationTable)
{
    ModuleEnv env;
    RAVU_IPC_TRANSFER_VAR_S v = env.var(1);
    // An unmapped codec value 7 and the A-law codec at entry 9 are set so the download reply shows
    // their translations.
    v.AVInfo.video_codec[0] = static_cast<RAVU_CODEC_ID>(7);
    v.AVInfo.audio_sample[9] = 44100;
    v.AVInfo.audio_codec[9] = RAVU_CODEC_AUDIO_G711A;
    // These talkback settings show up in the format reply checked below.
    v.audio_sample = 16000;
    v.audio_databits = 8;
    v.audio_channel = 1;
    ASSERT_EQ(env.start(v), 0);
    const int h = env.logged_in_session();
    // Talkback format: {channel, 1, codec, sample, databits, channels}.
    EXPECT_EQ(words(env.request(h, 2, 0, {0}, 3)), (std::vector<uint32_t>{0, 1, 133, 3, 0, 1}));
    // Download start: codec 7 -> 18, G.711 A-law 106 -> 134, 44100 Hz -> 0.
    const auto dl = words(env.request(h, 11, 0, {0, 0, 1, 2}, 4));
    // The download start reply has 11 words. Index 1 carries the video codec, index 5 the audio
    // codec and index 6 the sample rate.
    ASSERT_EQ(dl.size(), 11u);
    EXPECT_EQ(dl[1], 18u);
    EXPECT_EQ(dl[5], 134u);
    EXPECT_EQ(dl[6], 0u);
}

} // namespace

namespace
{

TEST(TransferLogin, ConnectionFactsListTheLoggedInClients)
{
    // count starts at 9, so the call visibly resets it to 0.
    UINT_T count = 9;
    CLIENT_CONNECT_INFO_S* info = nullptr;
    // A null count pointer is refused with -2.
    EXPECT_EQ(ravu_ipc_get_client_conn_info(nullptr, &info), -2);
    // Before the module starts, the call succeeds with no clients and no array.
    ASSERT_EQ(ravu_ipc_get_client_conn_info(&count, &info), 0); // not started
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(info, nullptr);

    transfertest::ModuleEnv env;
    ASSERT_EQ(env.start(), 0);
    ASSERT_EQ(ravu_ipc_get_client_conn_info(&count, &info), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(info, nullptr);
    env.logged_in_session();
    env.logged_in_session();
    ASSERT_EQ(ravu_ipc_get_client_conn_info(&count, &info), 0);
    ASSERT_EQ(count, 2u);
    ASSERT_NE(info, nullptr);
    const CLIENT_CONNECT_INFO_S zero{};
    // Under the fake engine each entry equals a zero-initialised struct, byte for byte.
    EXPECT_EQ(std::memcmp(&info[0], &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(&info[1], &zero, sizeof zero), 0);
    // The array is released with the module's own free function.
    ravu_ipc_free_client_conn_info(info);
}

} // namespace
