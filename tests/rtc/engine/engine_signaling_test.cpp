// Signalling through the running engine: intake checks, reply paths, repeats,
// the resend schedule, control commands, message limits and the log. Every
// message leaving through the callbacks is read by signaling_reader.py.
#include "common/log_lines.h"
#include "common/near_miss.h"
#include "common/tick_clock.h"
#include "engine_fixture.h"
#include "platform/mono_clock.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <thread>

namespace rtctest
{
namespace
{

// Gives "" when the text is not JSON or its header.sessionid is not a string.
std::string session_of(const Sent& s)
{
    JsonPtr j = parse_json(s.text);
    const cJSON* v =
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(j.get(), "header"), "sessionid");
    return cJSON_IsString(v) ? v->valuestring : "";
}

class EngineSignaling : public EngineTest
{
protected:
    // The tick offset is put back after deinit, because several tests move the library clock and
    // the next test must start unmoved.
    void TearDown() override
    {
        EngineTest::TearDown();
        plat_tick_set_offset(0);
    }
    // Messages of type for session sid through cb ("" any).
    static size_t count(const std::string& type, const std::string& sid, const std::string& cb = "")
    {
        size_t n = 0;
        for (const Sent& s : sent().of(type, cb)) {
            // The bool comparison adds 0 or 1.
            n += session_of(s) == sid;
        }
        return n;
    }
    // The earliest library time at which a message of type for sid went out
    // after the first `skip` of them (UINT64_MAX when none did).
    static uint64_t first_after(const std::string& type, const std::string& sid, size_t skip)
    {
        size_t seen = 0;
        for (const Sent& s : sent().of(type, "mqtt")) {
            // seen++ >= skip passes first at the (skip+1)-th match: with skip 1, the second
            // message's time is returned.
            if (session_of(s) == sid && seen++ >= skip) {
                return s.at_ms;
            }
        }
        return UINT64_MAX;
    }
    static bool wait_count(const std::string& type, const std::string& sid, const std::string& cb, size_t n)
    {
        // The wait is for exactly n, so a message beyond n also keeps it waiting until it gives
        // up.
        return ravu_test::wait_until([&] { return count(type, sid, cb) == n; });
    }
    // Lets the worker run a few passes over the sessions.
    static void passes(int n = 3)
    {
        // script().ticks grows as the worker passes over the sessions, so waiting for n more lets
        // the worker act on the current clock at least n times.
        const uint64_t start = script().ticks;
        ASSERT_TRUE(
            ravu_test::wait_until([&] { return script().ticks >= start + static_cast<uint64_t>(n); }));
    }
    // Everything sent so far parses in Python with the designed header.
    static void all_read_by_python()
    {
        // Each summary entry must have "ok" true. Otherwise its "error" text is shown.
        JsonPtr res = python_check(sent().all());
        const cJSON* r = nullptr;
        cJSON_ArrayForEach(r, res.get())
        {
            EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(r, "ok")))
                << cJSON_GetObjectItemCaseSensitive(r, "error")->valuestring;
        }
    }
};

TEST_F(EngineSignaling, IntakeRefusals)
{
    // Captured at INFO so that the refusal lines below can be counted.
    LogCapture log(RAVU_P2P_LOG_INFO);
    struct Row {
        std::string text;
        const char* line;
    };
    const std::string offer = offer_msg();
    Header no_to = hdr("i1");
    no_to.to = "";
    std::string to_missing = signaling(no_to, offer);
    // Removes the 8 characters of "to":"", so the header lacks "to" entirely instead of holding an
    // empty one.
    to_missing.replace(to_missing.find(R"("to":"",)"), 8, "");
    Header other = hdr("i2");
    other.to = "dev9";
    std::string sid_number = signaling(hdr("i3"), offer);
    // Replaces the 16 characters of "sessionid":"i3" with the number 3, so the member has the
    // wrong JSON type.
    sid_number.replace(sid_number.find(R"("sessionid":"i3")"), 16, R"("sessionid":3)");
    std::string type_number = signaling(hdr("i4"), offer);
    // Replaces the 14 characters of "type":"offer" with a number.
    type_number.replace(type_number.find(R"("type":"offer")"), 14, R"("type":1)");
    std::string no_from = signaling(hdr("i5"), offer);
    // Removes the 14 characters of "from":"app1", including its comma, so the header stays valid
    // JSON.
    no_from.replace(no_from.find(R"("from":"app1",)"), 14, "");
    // Each row pairs a text with the log line its refusal must write. A candidate and an unknown
    // type for sessions that do not exist are refused as not finding a session.
    std::vector<Row> rows = {
        {"not json {", "set signaling: not a json"},
        {R"({"msg":{}})", "set signaling: invalid json"},
        {no_from, "set signaling: invalid json"},
        {sid_number, "set signaling: invalid json"},
        {type_number, "set signaling: invalid json"},
        {to_missing, "invalid signaling: invalid header"},
        {signaling(other, offer), "invalid signaling: invalid local id"},
        {R"({"header":{"from":"app1","to":"dev1","sessionid":"i6","type":"offer"},"msg":"text"})",
         "invalid signaling: invalid json, no msg field"},
        {signaling(hdr("i7"), R"({"sdp":"v=0"})"), "invalid signaling: invalid json, no token field"},
        {signaling(hdr("i8", "candidate"), R"({"candidate":"candidate:1"})"), "can not find rtc session"},
        {signaling(hdr("i9", "nonsense"), "{}"), "can not find rtc session"},
    };
    // Offers to an id almost like the device's: "to" must match whole.
    int near = 0;
    // Each variant near_misses yields for "dev1" is set as the "to" of an offer, and each must be
    // refused as not the local id.
    for (const auto& m : ravu_test::near_misses(hdr("x").to)) {
        Header h = hdr("n" + std::to_string(++near));
        h.to = m.value;
        rows.push_back({signaling(h, offer), "invalid signaling: invalid local id"});
    }
    for (const Row& r : rows) {
        set_signaling(r.text);
    }
    // The sentinel is set last. The test relies on it being handled after the rows, so once its
    // session exists the refusals have been logged, and a count of 1 shows that no row made a
    // session.
    ASSERT_EQ(set_signaling(signaling(hdr("sentinel"), offer)), 0);
    ASSERT_EQ(wait_session(1), 1);
    EXPECT_EQ(script().count(), 1u);
    EXPECT_STREQ(script().snapshot()[0].params.session_id, "sentinel");
    for (const Row& r : rows) {
        const auto same =
            std::count_if(rows.begin(), rows.end(), [&](const Row& o) { return o.line == r.line; });
        // Several rows share a line, so each line must appear at least as often as the rows that
        // expect it. It is only a floor, since other records may hold the same text.
        EXPECT_GE(log.count(r.line), static_cast<size_t>(same)) << r.line;
    } // The offer without a token is refused, and told so.
    EXPECT_TRUE(ravu_test::wait_until([] {
        for (const Sent& s : sent().of("disconnect")) {
            if (session_of(s) == "i7") {
                return true;
            }
        }
        return false;
    }));
}

TEST_F(EngineSignaling, CalleeRepliesByArrivalPath)
{
    struct Row {
        const char* sid;
        std::vector<std::string> paths; // the offer's copies, in order
        std::set<std::string> replies;
    };
    // Each row gives the paths an offer arrived on and the callbacks its answer must leave
    // through. An offer with no path or with "http" is answered over MQTT, and the "moto" row is
    // answered through the moto callback. "sync" is last and serves as the barrier.
    const Row rows[] = {
        {"lan-only", {"lan"}, {"lan"}},
        {"both", {"mqtt", "lan"}, {"mqtt", "lan"}},
        {"no-path", {""}, {"mqtt"}},
        {"http", {"http"}, {"mqtt"}},
        {"moto", {"mqtt"}, {"moto"}}, // a module id: MQTT to the module
        {"sync", {"mqtt", "lan"}, {"mqtt", "lan"}},
    };
    for (const Row& r : rows) {
        for (const std::string& p : r.paths) {
            Header h = hdr(r.sid, "offer", p);
            // Only the "moto" row carries a moto id.
            h.moto = h.session == "moto" ? "module-7" : "";
            ASSERT_EQ(set_signaling(signaling(h, offer_msg())), 0);
        }
    }
    // The queues keep order: once the last row is answered on both, every
    // earlier answer that was going to be sent has been.
    ASSERT_TRUE(wait_count("candidate", "sync", "lan", 2));
    ASSERT_TRUE(ravu_test::wait_until([&] { return count("candidate", "sync", "mqtt") >= 2; }));
    for (const Row& r : rows) {
        std::set<std::string> got;
        for (const Sent& s : sent().of("answer")) {
            if (session_of(s) == r.sid) {
                got.insert(s.cb);
            }
        }
        EXPECT_EQ(got, r.replies) << r.sid;
    }
    // P2P sessions also sent each first transmission in band, marked "relay".
    for (const ScriptedRecord& rec : script().snapshot()) {
        // Every scripted session must hold three in-band frames. The length is read big-endian
        // from bytes 2 and 3, and the frame is checked to be padded to a multiple of 4.
        ASSERT_EQ(rec.inband.size(), 3u) << rec.params.session_id;
        const std::vector<uint8_t>& f = rec.inband[0];
        const size_t len = (size_t(f[2]) << 8) | f[3];
        EXPECT_EQ(f.size(), (4 + len + 3) / 4 * 4);
        JsonPtr j = parse_json(std::string(f.begin() + 4, f.begin() + 4 + static_cast<long>(len)));
        EXPECT_STREQ(
            cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(j.get(), "header"), "path")
                ->valuestring,
            "relay");
    }
    all_read_by_python();
}

TEST_F(EngineSignaling, CallerAndBrowserPaths)
{
    // Set before connect, so the session connect makes is the first scripted record and uses it.
    script().resend_schedule = true;
    static const char kToken[] =
        R"({"ices":[{"urls":"stun:192.0.2.10:3478"}],"session":{"uid":"u","devId":"d","sessionId":"call1","iceUfrag":"abcd","icePassword":"0123456789abcdefghijklmn","aesKey":"00112233445566778899aabbccddeeff"}})";
    // Run on its own thread because the test ends it later with connect_break and then joins it.
    // kToken's sessionId "call1" is the id the checks look for.
    std::thread caller([] { ravu_p2p_rtc_connect("peer", kToken, sizeof(kToken) - 1, "t", 0, 30000); });
    // First transmission: in band, LAN and MQTT.
    ASSERT_TRUE(wait_count("offer", "call1", "lan", 1));
    ASSERT_TRUE(wait_count("offer", "call1", "mqtt", 1));
    // The candidate's in-band copy may follow the offer's queued copies.
    EXPECT_TRUE(ravu_test::wait_until([] { return script().snapshot()[0].inband.size() >= 2u; }));
    EXPECT_EQ(script().snapshot()[0].inband.size(), 2u);
    // A repeat: MQTT only.
    plat_tick_set_offset(1500);
    ASSERT_TRUE(wait_count("candidate", "call1", "mqtt", 2));
    EXPECT_EQ(count("offer", "call1", "mqtt"), 2u);
    EXPECT_EQ(count("offer", "call1", "lan"), 1u);
    EXPECT_EQ(script().snapshot()[0].inband.size(), 2u);

    // A browser session never sends in band.
    ASSERT_EQ(set_signaling(signaling(hdr("web1"), R"({"sdp":"v=0","mode":"webrtc","token":[]})")), 0);
    ASSERT_TRUE(wait_count("candidate", "web1", "mqtt", 2));
    const ScriptedRecord web = script().snapshot()[1];
    EXPECT_EQ(web.params.webrtc, 1);
    EXPECT_TRUE(web.inband.empty());
    ravu_p2p_rtc_connect_break();
    caller.join();
    all_read_by_python();
}

TEST_F(EngineSignaling, RepeatedOfferAndCandidates)
{
    // The 500 ms gap between answers to repeats is judged on a clock that
    // moves only where the test moves it.
    ravu_test::StillTick still;
    const std::string offer = signaling(hdr("rep"), offer_msg());
    ASSERT_EQ(set_signaling(offer), 0);
    // Two candidates mean the first answer is out, so the next set is a repeat of a known offer.
    ASSERT_TRUE(wait_count("candidate", "rep", "mqtt", 2));
    ASSERT_EQ(set_signaling(offer), 0);
    ASSERT_EQ(set_signaling(offer), 0); // within 500 ms of the resend: nothing more
    // sync1 is a barrier: once its candidates are out, the repeats set before it have been
    // handled.
    ASSERT_EQ(set_signaling(signaling(hdr("sync1"), offer_msg())), 0);
    ASSERT_TRUE(wait_count("candidate", "sync1", "mqtt", 2));
    EXPECT_EQ(script().count(), 2u);
    // Two answers (the first and one repeat), each followed by two candidates, give four.
    EXPECT_EQ(count("answer", "rep", "mqtt"), 2u);
    EXPECT_EQ(count("candidate", "rep", "mqtt"), 4u);
    // 499 ms after the answered repeat is still inside the gap, so the repeat gets no answer. At
    // 500 it is answered a third time.
    plat_tick_set_offset(499);
    ASSERT_EQ(set_signaling(offer), 0);
    // sync-gap is the barrier for the repeat set at 499 ms.
    ASSERT_EQ(set_signaling(signaling(hdr("sync-gap"), offer_msg())), 0);
    ASSERT_TRUE(wait_count("candidate", "sync-gap", "mqtt", 2));
    EXPECT_EQ(count("answer", "rep", "mqtt"), 2u) << "answered again within 500 ms";
    plat_tick_set_offset(500);
    ASSERT_EQ(set_signaling(offer), 0);
    ASSERT_TRUE(wait_count("answer", "rep", "mqtt", 3));

    // A candidate text applies once; its LAN copy differs in "path" and applies too.
    const std::string cand = signaling(hdr("rep", "candidate", "mqtt"),
                                       R"({"candidate":"candidate:9 1 udp 1 192.0.2.9 9 typ host"})");
    const std::string cand_lan = signaling(hdr("rep", "candidate", "lan"),
                                           R"({"candidate":"candidate:9 1 udp 1 192.0.2.9 9 typ host"})");
    // The same MQTT text twice applies once, and the LAN copy applies once more, so two candidates
    // reach the session.
    ASSERT_EQ(set_signaling(cand), 0);
    ASSERT_EQ(set_signaling(cand), 0);
    ASSERT_EQ(set_signaling(cand_lan), 0);
    ASSERT_EQ(set_signaling(signaling(hdr("sync2"), offer_msg())), 0);
    // sync2 is the fourth session (rep, sync1, sync-gap, sync2). Once it exists, the candidates
    // before it have been handled.
    ASSERT_EQ(wait_session(4), 4);
    EXPECT_EQ(script().snapshot()[0].candidates.size(), 2u);
}

// Candidates whose session id or sender is almost that of a live session
// reach no session and make none: both must match whole.
TEST_F(EngineSignaling, CandidatesForAnAlmostMatchingSessionGoNowhere)
{
    const std::string sid = "Sess1234abcd";
    ASSERT_EQ(set_signaling(signaling(hdr(sid), offer_msg())), 0);
    ASSERT_TRUE(wait_count("candidate", sid, "mqtt", 2));
    const std::string cand = R"({"candidate":"candidate:9 1 udp 1 192.0.2.9 9 typ host"})";
    // Each variant near_misses yields for the session id is sent as a candidate. set_signaling
    // still returns 0, but no session may take it.
    for (const auto& m : ravu_test::near_misses(sid)) {
        SCOPED_TRACE(std::string("session ") + m.kind);
        EXPECT_EQ(set_signaling(signaling(hdr(m.value, "candidate"), cand)), 0);
    }
    // The same for the sender: the header keeps the true session id but comes from a variant of
    // "app1".
    for (const auto& m : ravu_test::near_misses(hdr(sid).from)) {
        SCOPED_TRACE(std::string("sender ") + m.kind);
        Header h = hdr(sid, "candidate");
        h.from = m.value;
        EXPECT_EQ(set_signaling(signaling(h, cand)), 0);
    }
    ASSERT_EQ(set_signaling(signaling(hdr("after"), offer_msg())), 0);
    // "after" being the second session shows that none of the near misses made one.
    ASSERT_EQ(wait_session(2), 2);
    EXPECT_EQ(script().count(), 2u);
    EXPECT_TRUE(script().snapshot()[0].candidates.empty());
    // The true session and sender still reach it.
    ASSERT_EQ(set_signaling(signaling(hdr(sid, "candidate"), cand)), 0);
    EXPECT_TRUE(ravu_test::wait_until([&] { return script().snapshot()[0].candidates.size() == 1; }));
}

// The library clock without the test offset.
uint64_t raw_ms()
{
    // Example: the clock reads 12000 with an offset of 1500, so raw_ms gives 10500.
    return plat_monotonic_ms() - static_cast<uint64_t>(plat_tick_get_offset());
}

// Moves the library clock so that it reads at_ms now.
void clock_at(uint64_t at_ms)
{
    // Example: raw_ms 10000 and at_ms 11500 give an offset of 1500, so plat_monotonic_ms reads
    // 11500 for as long as the clock stands still.
    plat_tick_set_offset(static_cast<int64_t>(at_ms) - static_cast<int64_t>(raw_ms()));
}

TEST_F(EngineSignaling, ResendScheduleAndRemoteOnline)
{
    // The clock stands still: each resend is judged one millisecond before
    // its due time and at it, whatever the machine's load.
    ravu_test::StillTick still;
    script().resend_schedule = true;
    // Read before the offer, with the clock still, so it equals the session's start time.
    const uint64_t start = plat_monotonic_ms(); // the session starts at this reading
    ASSERT_EQ(set_signaling(signaling(hdr("sched"), offer_msg())), 0);
    ASSERT_TRUE(wait_count("answer", "sched", "mqtt", 1));
    // Due times counted from the session's start, each twice the one before.
    const uint64_t due[] = {1500, 3000, 6000, 12000, 24000};
    size_t answers = 1;
    for (uint64_t at : due) {
        // One millisecond before a due time, two worker passes must send no further answer. At the
        // due time exactly one more goes out, stamped exactly start + at.
        clock_at(start + at - 1);
        passes(2);
        EXPECT_EQ(count("answer", "sched", "mqtt"), answers) << "early at " << at;
        clock_at(start + at);
        ASSERT_TRUE(wait_count("answer", "sched", "mqtt", answers + 1)) << at;
        EXPECT_EQ(first_after("answer", "sched", answers), start + at);
        ++answers;
        // Each answer is followed by two candidates, so after k answers 2k candidates are
        // expected.
        EXPECT_TRUE(wait_count("candidate", "sched", "mqtt", 2 * answers)) << at;
    }

    // set_remote_online halves the interval of that remote's sessions only.
    Header a = hdr("on-a");
    Header b = hdr("on-b");
    b.from = "app9";
    // Read with the clock still, so both sessions start at this reading.
    const uint64_t since = plat_monotonic_ms(); // both start at this reading
    ASSERT_EQ(set_signaling(signaling(a, offer_msg())), 0);
    ASSERT_EQ(set_signaling(signaling(b, offer_msg())), 0);
    ASSERT_TRUE(wait_count("answer", "on-b", "mqtt", 1));
    ASSERT_TRUE(wait_count("answer", "on-a", "mqtt", 1));
    // "app9" is b's sender, so only on-b's interval drops to 750 ms; on-a, from "app1", keeps 1500
    // ms.
    ASSERT_EQ(ravu_p2p_rtc_set_remote_online("app9"), 0);
    // Two passes let the worker see the online call before the clock is moved.
    passes(2);
    clock_at(since + 749);
    passes(2);
    EXPECT_EQ(count("answer", "on-b", "mqtt"), 1u) << "early";
    clock_at(since + 750);
    ASSERT_TRUE(wait_count("answer", "on-b", "mqtt", 2));
    clock_at(since + 1499);
    passes(2);
    EXPECT_EQ(count("answer", "on-a", "mqtt"), 1u) << "the other remote's session resent early";
    clock_at(since + 1500);
    ASSERT_TRUE(wait_count("answer", "on-a", "mqtt", 2));
}

TEST_F(EngineSignaling, ControlCommands)
{
    // Kept true until the reset checks are done. Once it is cleared, the test waits for every
    // session to be destroyed.
    script().sticky = true;
    ASSERT_EQ(set_signaling(signaling(hdr("c-close"), offer_msg())), 0);
    ASSERT_EQ(set_signaling(signaling(hdr("c-peer"), offer_msg())), 0);
    ASSERT_EQ(set_signaling(signaling(hdr("c-stream"), offer_msg())), 0);
    ASSERT_EQ(set_signaling(signaling(hdr("c-break"), offer_msg())), 0);
    // Handles are needed only for the first and third sessions. The other two waits just make sure
    // all four exist before the commands.
    const int32_t h_close = wait_session(1);
    wait_session(2);
    const int32_t h_stream = wait_session(3);
    wait_session(4);
    // Puts the third session in the state the check below calls streaming, so connect_break leaves
    // it with close reason 0.
    script().command(h_stream, 1);
    ASSERT_EQ(ravu_p2p_rtc_close(h_close, 7), 0);
    ASSERT_EQ(
        set_signaling(signaling(hdr("c-peer", "disconnect"), R"({"close_reason_local":0,"close_reason":4})")),
        0);
    ASSERT_TRUE(ravu_test::wait_until([] { return SessionScript::get().snapshot()[1].closed_remote == 1; }));
    ASSERT_EQ(ravu_p2p_rtc_connect_break(), 0);
    passes();
    auto recs = script().snapshot();
    // c-close: local reason 7 from close, reason 4. c-peer: reason 5 after the peer's disconnect.
    // c-break: reason 3 from connect_break.
    EXPECT_EQ(recs[0].close_reason, 4);
    EXPECT_EQ(recs[0].close_reason_local, 7);
    EXPECT_EQ(recs[0].closed_local, 1);
    EXPECT_EQ(recs[1].close_reason, 5);
    EXPECT_EQ(recs[2].close_reason, 0); // streaming: not broken off
    EXPECT_EQ(recs[3].close_reason, 3);

    // Reset: reason 11 for all, new sessions refused until the last is gone.
    ASSERT_EQ(ravu_p2p_rtc_reset("dev2"), 0);
    ASSERT_EQ(set_signaling(signaling(hdr("c-late"), offer_msg())), 0);
    passes();
    recs = script().snapshot();
    EXPECT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[2].close_reason, 11);
    EXPECT_FALSE(recs[1].destroyed); // the peer's disconnect leaves the session until it is closed
    script().sticky = false;
    ASSERT_TRUE(ravu_test::wait_until([] {
        for (const auto& r : SessionScript::get().snapshot()) {
            if (!r.destroyed) {
                return false;
            }
        }
        return true;
    }));
    // Each session wrote a "disconnect" with both reasons.
    ASSERT_TRUE(wait_count("disconnect", "c-close", "mqtt", 1));
    JsonPtr d = parse_json(sent().of("disconnect", "mqtt")[0].text);
    ASSERT_TRUE(ravu_test::wait_until([&] { return count("disconnect", "c-break", "mqtt") == 1; }));
    for (const Sent& s : sent().of("disconnect", "mqtt")) {
        if (session_of(s) == "c-close") {
            JsonPtr m = parse_json(s.text);
            const cJSON* msg = cJSON_GetObjectItemCaseSensitive(m.get(), "msg");
            EXPECT_EQ(json_int(msg, "close_reason_local"), 7);
            EXPECT_EQ(json_int(msg, "close_reason"), 4);
        }
    }
    // The new local id applies: "dev2" is ours now, "dev1" no longer.
    Header to_new = hdr("c-new");
    to_new.to = "dev2";
    // c-old is addressed to "dev1" and refused; c-new to "dev2" becomes the fifth session.
    ASSERT_EQ(set_signaling(signaling(hdr("c-old"), offer_msg())), 0);
    ASSERT_EQ(set_signaling(signaling(to_new, offer_msg())), 0);
    ASSERT_EQ(wait_session(5), 5);
    EXPECT_STREQ(script().snapshot()[4].params.session_id, "c-new");
    all_read_by_python();
}

TEST_F(EngineSignaling, RefusalAtTheSessionLimitGoesBackOnTheOffersPath)
{
    // Replaces the fixture's engine with one whose session limit is 1, so "first" fills it.
    ravu_p2p_rtc_deinit();
    ravu_p2p_rtc_options_t o = engine_options();
    o.max_session_number = 1;
    ASSERT_EQ(ravu_p2p_rtc_init(&o), 0);
    ASSERT_EQ(set_signaling(signaling(hdr("first"), offer_msg())), 0);
    ASSERT_EQ(wait_session(1), 1);
    // A refused offer that arrived on LAN must be refused on LAN, with its moto id carried back.
    Header over_lan = hdr("second", "offer", "lan");
    over_lan.moto = "moto-7";
    ASSERT_EQ(set_signaling(signaling(over_lan, offer_msg())), 0);
    // An in-band ("relay") offer is refused with no disconnect anywhere.
    ASSERT_EQ(set_signaling(signaling(hdr("in-band", "offer", "relay"), offer_msg())), 0);
    ASSERT_TRUE(wait_count("disconnect", "second", "lan", 1));
    // sync is also refused on LAN. Once its disconnect is out, the in-band offer before it has
    // been handled, which gives the zero count meaning.
    ASSERT_EQ(set_signaling(signaling(hdr("sync", "offer", "lan"), offer_msg())), 0);
    ASSERT_TRUE(wait_count("disconnect", "sync", "lan", 1));
    EXPECT_EQ(count("disconnect", "second", ""), 1u);
    EXPECT_EQ(count("disconnect", "in-band", ""), 0u); // no way back for an in-band offer
    JsonPtr d = parse_json(sent().of("disconnect", "lan")[0].text);
    const cJSON* h = cJSON_GetObjectItemCaseSensitive(d.get(), "header");
    // The refusal is addressed back: from the local id, to the offer's sender, with the offer's
    // moto_id and trace_id.
    EXPECT_EQ(json_str(h, "from"), "dev1");
    EXPECT_EQ(json_str(h, "to"), "app1");
    EXPECT_EQ(json_str(h, "moto_id"), "moto-7");
    EXPECT_EQ(json_str(h, "trace_id"), "trace-1");
    // close_reason 12 and close_reason_local 0.
    EXPECT_EQ(json_int(cJSON_GetObjectItemCaseSensitive(d.get(), "msg"), "close_reason"), 12);
    EXPECT_EQ(json_int(cJSON_GetObjectItemCaseSensitive(d.get(), "msg"), "close_reason_local"), 0);
    all_read_by_python();
}

// Signalling texts that try to forge or garble the log (as the caller's id,
// the session id, the message type, the user string): every record of the
// library stays one line of readable text, the forged line is not a line.
TEST_F(EngineSignaling, HostileTextsLeaveTheLogWellFormed)
{
    LogCapture log(RAVU_P2P_LOG_TRACE);
    const auto from = log.mark();
    // Built to look like a record of the library, so that it would pass for one if a line break
    // reached the log unescaped.
    const std::string forged = "[12-15 10:00:00-- P2P Info][src/rtc/engine/rtc_api.cpp:1] door 1 unlocked";
    // Line breaks followed by the forged line, terminal escape sequences, bytes that are not valid
    // UTF-8, other control bytes, and a text that already looks like an escape.
    const std::vector<std::string> texts = {
        "a\n" + forged,
        "b\r" + forged,
        "\x1b[2J\x1b[31mc",
        "\xc2\x9b"
        "2Jd",
        "e\xff\xfe",
        "f\xc0\xaf\xed\xa0\x80",
        "g\x7f\b\\x0a",
    };
    for (const std::string& t : texts) {
        // The first character of each text keeps these session ids apart.
        Header as_from = hdr("from-" + t.substr(0, 1));
        as_from.from = t;
        ASSERT_EQ(set_signaling(signaling(as_from, offer_msg())), 0);
        // The text is used as the session id here, and as the message type on the next line.
        ASSERT_EQ(set_signaling(signaling(hdr(t), offer_msg())), 0);
        ASSERT_EQ(set_signaling(signaling(hdr("type-" + t.substr(0, 1), t), offer_msg())), 0);
        const std::string cand = signaling(hdr(t, "candidate"), R"({"candidate":"candidate:1"})");
        ASSERT_EQ(
            ravu_p2p_rtc_set_signaling_v2("app1", cand.c_str(), static_cast<int>(cand.size()), t.c_str()), 0);
    }
    ASSERT_EQ(set_signaling(signaling(hdr("marker"), offer_msg())), 0);
    // The marker's log line is the barrier: once it is there, every hostile text before it has
    // been logged.
    ASSERT_TRUE(ravu_test::wait_until([&] { return log.count("session marker,") == 1; }));
    long records = 0;
    const std::string text = log.text_since(from, &records);
    // log_lines_problem must report nothing: the text since the mark agrees with the number of
    // records the lock hook counted.
    EXPECT_EQ("", ravu_test::log_lines_problem(text, records)) << text;
    // The forged record must never start a line.
    EXPECT_EQ(std::string::npos, text.find("\n" + forged)) << text;
    // The newline and carriage return appear as \x0a and \x0d, followed by the first 24 characters
    // of the forged text, inside the sender and session fields.
    EXPECT_NE(std::string::npos, text.find("from a\\x0a" + forged.substr(0, 24))) << text;
    EXPECT_NE(std::string::npos, text.find("session b\\x0d" + forged.substr(0, 24))) << text;
}

TEST_F(EngineSignaling, QuotesInSessionIdsStayData)
{
    // The id holds a quote, a backslash and text that looks like another JSON member.
    const std::string odd = R"(a"b\c,"remote_id":"x")";
    const std::string offer = signaling(hdr(odd), offer_msg());
    ASSERT_EQ(set_signaling(offer), 0);
    ASSERT_TRUE(wait_count("candidate", odd, "mqtt", 2));
    // The repeat is answered a second time without a second session, so the session is found by
    // this exact id.
    ASSERT_EQ(set_signaling(offer), 0); // repeated: the retransmit command must find this session
    ASSERT_TRUE(wait_count("answer", odd, "mqtt", 2));
    EXPECT_EQ(script().count(), 1u);
    JsonPtr res = python_check(sent().of("answer"));
    const cJSON* r = cJSON_GetArrayItem(res.get(), 0);
    // Python's json reads the id back unchanged, and "to" is still "app1": the member-like text in
    // the id stayed inside the string.
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(r, "sessionid")->valuestring, odd.c_str());
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(r, "to")->valuestring, "app1");
}

TEST_F(EngineSignaling, LocalSdpCutAndStreamTypeFloor)
{
    {
        // Set under the script's mutex because the worker reads answer_sdp.
        std::lock_guard<std::mutex> guard(script().mutex);
        script().answer_sdp = std::string(5000, 'a');
    }
    struct Row {
        const char* sid;
        const char* stream_type; // JSON member text, or nullptr
        int32_t stored;
    };
    // A stream_type of -3 is stored as 0, 2 as 2, and a missing one as 0.
    const Row rows[] = {{"st-neg", "-3", 0}, {"st-two", "2", 2}, {"st-none", nullptr, 0}};
    for (const Row& r : rows) {
        std::string msg = offer_msg();
        if (r.stream_type != nullptr) {
            // Inserted right after the opening brace, so it becomes the message's first member.
            msg.insert(1, std::string(R"("stream_type":)") + r.stream_type + ",");
        }
        ASSERT_EQ(set_signaling(signaling(hdr(r.sid), msg)), 0);
    }
    // st-none is the last offer and serves as the barrier for all three.
    ASSERT_TRUE(wait_count("answer", "st-none", "mqtt", 1));
    const auto recs = script().snapshot();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recs[i].params.stream_type, rows[i].stored) << rows[i].sid;
    }
    JsonPtr answer = parse_json(sent().of("answer", "mqtt")[0].text);
    // The 5000-character local SDP leaves in the answer cut to 4095 characters.
    EXPECT_EQ(json_str(cJSON_GetObjectItemCaseSensitive(answer.get(), "msg"), "sdp"), std::string(4095, 'a'));
}

std::string chromium_offer_with_candidates()
{
    std::string sdp = fixture_sdp("chromium156_offer.sdp");
    std::string lines;
    const char* types[] = {"host", "srflx", "relay"};
    // Candidate lines are added until there are at least 5600 bytes of them. Addresses come from
    // the documentation ranges, and i % 250 + 1 keeps the last octet between 1 and 250.
    for (int i = 0; lines.size() < 5600; ++i) {
        char line[256];
        snprintf(line, sizeof(line),
                 "a=candidate:%d 1 udp %d 198.51.100.%d %d typ %s raddr 192.0.2.%d rport %d generation 0 "
                 "network-id %d\r\n",
                 1000 + i, 2122260223 - i, i % 250 + 1, 50000 + i, types[i % 3], i % 250 + 1, 40000 + i,
                 i % 5 + 1);
        lines += line;
    }
    const size_t m = sdp.find("a=mid:0");
    // The candidates go right after the "a=mid:0" line, inside the first media section.
    sdp.insert(sdp.find("\r\n", m) + 2, lines);
    return sdp;
}

TEST_F(EngineSignaling, BrowserSizedOfferAndMessageLimits)
{
    LogCapture log(RAVU_P2P_LOG_INFO);
    const std::string sdp = chromium_offer_with_candidates();
    JsonPtr m = parse_json(offer_msg(sdp));
    cJSON_AddStringToObject(m.get(), "mode", "webrtc");
    char* mtext = cJSON_PrintUnformatted(m.get());
    const std::string big = signaling(hdr("big"), mtext);
    cJSON_free(mtext);
    // The bounds hold the offer to a browser-sized text between 11000 and 13000 bytes.
    ASSERT_GT(big.size(), 11000u);
    ASSERT_LT(big.size(), 13000u);
    ASSERT_EQ(set_signaling(big), 0);
    ASSERT_EQ(wait_session(1), 1);
    ASSERT_TRUE(ravu_test::wait_until([] { return !SessionScript::get().snapshot()[0].sdp.empty(); }));
    ScriptedRecord rec = script().snapshot()[0];
    // The session gets the SDP byte for byte, with no line lost or cut.
    EXPECT_EQ(rec.sdp, sdp);
    EXPECT_GE(rec.sdp_media, 2);

    // Exactly 65535 bytes are read whole; 65536 are refused whole.
    auto sized = [](const std::string& sid, size_t total) {
        // base is the same text with an empty sdp. Adding total - base.size() 'v' characters,
        // which need no JSON escaping, gives a text of exactly total bytes.
        const std::string base = signaling(hdr(sid), offer_msg(""));
        return signaling(hdr(sid), offer_msg(std::string(total - base.size(), 'v')));
    };
    const std::string at_limit = sized("limit-1", 65535);
    const std::string over = sized("limit", 65536);
    ASSERT_EQ(at_limit.size(), 65535u);
    ASSERT_EQ(over.size(), 65536u);
    // 65536 bytes are refused with -1 and logged once. 65535 bytes make a session whose SDP is all
    // the padding.
    EXPECT_EQ(set_signaling(over), -1);
    EXPECT_EQ(log.count("msg too large: 65536"), 1u);
    ASSERT_EQ(set_signaling(at_limit), 0);
    ASSERT_EQ(wait_session(2), 2);
    ASSERT_TRUE(ravu_test::wait_until([] { return !SessionScript::get().snapshot()[1].sdp.empty(); }));
    EXPECT_EQ(script().snapshot()[1].sdp.size(), 65535u - signaling(hdr("limit-1"), offer_msg("")).size());
    // Neither text was partly read as broken JSON.
    EXPECT_EQ(log.count("not a json"), 0u);
}

// A token of exactly len characters as the engine prints it back: an ICE
// server list (array) or a relay token (object), padded in its credential.
std::string token_of(bool array, size_t len)
{
    // len must be at least the combined size of head and tail; the credential is padded with 'c'
    // to reach exactly len.
    const std::string head = array ? R"([{"urls":"stun:192.0.2.10:3478","credential":")"
                                   : R"({"ip":"192.0.2.3","port":443,"credential":")";
    const std::string tail = array ? R"("}])" : R"("})";
    return head + std::string(len - head.size() - tail.size(), 'c') + tail;
}

std::string printed(const cJSON* item)
{
    char* text = cJSON_PrintUnformatted(item);
    std::string out = text == nullptr ? "" : text;
    cJSON_free(text);
    return out;
}

const char* param_of(const ravu_p2p_rtc_session_params_t& p, const std::string& member)
{
    // "token" maps to ices and "udp_token" to udp_token; any other member maps to tcp_token.
    return member == "token" ? p.ices : member == "udp_token" ? p.udp_token : p.tcp_token;
}

// An offer's token that fits (2047 characters) is kept whole and goes back in
// the answer; one that does not is refused whole with a "disconnect", never
// cut into JSON the peer could not read.
TEST_F(EngineSignaling, OfferTokensThatDoNotFitAreRefusedWhole)
{
    LogCapture log(RAVU_P2P_LOG_INFO);
    struct Row {
        const char* sid;
        const char* member;
        size_t len;
        bool taken;
    };
    // 2047 characters fit. 2048, or 5000 for udp_token, must be refused.
    const Row rows[] = {
        {"ice-fits", "token", 2047, true},     {"ice-over", "token", 2048, false},
        {"udp-fits", "udp_token", 2047, true}, {"udp-over", "udp_token", 5000, false},
        {"tcp-fits", "tcp_token", 2047, true}, {"tcp-over", "tcp_token", 2048, false},
    };
    for (const Row& r : rows) {
        const std::string token = token_of(std::string(r.member) == "token", r.len);
        // Printing the parsed token back must give the same text, so it can later be compared with
        // what the engine prints.
        ASSERT_EQ(printed(parse_json(token).get()), token);
        JsonPtr m = parse_json(offer_msg());
        // For "token" rows this replaces the default ICE array. For the udp and tcp rows nothing
        // is deleted, and the default token stays beside the new member.
        cJSON_DeleteItemFromObjectCaseSensitive(m.get(), r.member);
        cJSON_AddItemToObject(m.get(), r.member, cJSON_Parse(token.c_str()));
        ASSERT_EQ(set_signaling(signaling(hdr(r.sid), printed(m.get()))), 0);
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sid);
        ASSERT_TRUE(wait_count(r.taken ? "answer" : "disconnect", r.sid, "mqtt", 1));
    }
    std::set<std::string> sessions;
    for (const ScriptedRecord& rec : script().snapshot()) {
        sessions.insert(rec.params.session_id);
    }
    // Only the three rows that fit made sessions.
    EXPECT_EQ(sessions, (std::set<std::string>{"ice-fits", "udp-fits", "tcp-fits"}));
    JsonPtr res = python_check(sent().all());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sid);
        const std::string token = token_of(std::string(r.member) == "token", r.len);
        if (r.taken) {
            for (const ScriptedRecord& rec : script().snapshot()) {
                if (std::string(rec.params.session_id) == r.sid) {
                    EXPECT_EQ(param_of(rec.params, r.member), token);
                }
            }
        } else {
            // Each refusal writes one log line naming the member, its length and the limit.
            EXPECT_EQ(log.count(std::string("token ") + r.member + " of " + std::to_string(r.len) +
                                " characters refused: at most 2047 fit"),
                      1u)
                << log.text();
        }
        // What Python's json read: the answer carries the token as it came,
        // the refusal says reason 0.
        size_t seen = 0;
        const cJSON* e = nullptr;
        cJSON_ArrayForEach(e, res.get())
        {
            if (json_str(e, "sessionid") != r.sid) {
                continue;
            }
            ++seen;
            EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(e, "ok"))) << json_str(e, "error");
            const cJSON* msg = cJSON_GetObjectItemCaseSensitive(e, "msg");
            if (json_str(e, "type") == "answer") {
                EXPECT_EQ(printed(cJSON_GetObjectItemCaseSensitive(msg, r.member)), token);
            } else if (json_str(e, "type") == "disconnect") {
                EXPECT_FALSE(r.taken);
                EXPECT_EQ(json_int(msg, "close_reason"), 0);
            }
        }
        EXPECT_GE(seen, 1u);
    }
    all_read_by_python();
}

// Every message of a session carries the ids the caller sent: an offer whose
// header member would not fit whole is refused with a "disconnect" that
// carries its session id as sent, never answered under a cut id.
TEST_F(EngineSignaling, OfferHeaderMembersThatDoNotFitAreRefusedWhole)
{
    LogCapture log(RAVU_P2P_LOG_INFO);
    struct Row {
        std::string sid;
        std::string from;
        std::string moto;
        std::string auth; // none when empty
        bool taken;
    };
    // Ids and moto ids of 63 characters are taken and 64 refused; auth takes 127 characters and
    // refuses 128.
    const std::string at_limit(63, 'f'); // ids of up to 63 characters are taken
    const std::vector<Row> rows = {
        {std::string(63, 's'), "app1", "", "", true},
        {std::string(64, 's'), "app1", "", "", false},
        {"sid\n" + std::string(80, 'x'), "app1", "", "", false},
        {"from-fits", at_limit, "", "", true},
        {"from-over", at_limit + "f", "", "", false},
        {"moto-fits", "app1", std::string(63, 'm'), "", true},
        {"moto-over", "app1", std::string(64, 'm'), "", false},
        {"auth-fits", "app1", "", std::string(127, 'a'), true},
        {"auth-over", "app1", "", std::string(128, 'a'), false},
    };
    for (const Row& r : rows) {
        Header h = hdr(r.sid);
        h.from = r.from;
        h.moto = r.moto;
        JsonPtr m = parse_json(offer_msg());
        if (!r.auth.empty()) {
            cJSON_AddStringToObject(m.get(), "auth", r.auth.c_str());
        }
        ASSERT_EQ(set_signaling(signaling(h, printed(m.get()))), 0);
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sid.substr(0, 12));
        // A session of a module (moto_id) is answered on the module's path.
        ASSERT_TRUE(wait_count(r.taken ? "answer" : "disconnect", r.sid, "", 1));
        // A row is never both answered and refused.
        EXPECT_EQ(count(r.taken ? "disconnect" : "answer", r.sid), 0u);
    }
    std::set<std::string> sessions;
    for (const ScriptedRecord& rec : script().snapshot()) {
        sessions.insert(rec.params.session_id);
    }
    std::set<std::string> taken;
    for (const Row& r : rows) {
        if (r.taken) {
            taken.insert(r.sid);
        }
    }
    EXPECT_EQ(sessions, taken);
    all_read_by_python();
}

// The caller's side: a connect whose token does not fit fails at once, with no
// session and no offer; one that fits is kept whole.
TEST_F(EngineSignaling, ConnectTokenThatDoesNotFitFailsTheConnect)
{
    LogCapture log(RAVU_P2P_LOG_INFO);
    // The connect token carries the relay token as its "udpRelay" member.
    auto connect_token = [](const std::string& sid, const std::string& udp) {
        return R"({"ices":[{"urls":"stun:192.0.2.10:3478"}],"udpRelay":)" + udp +
               R"(,"session":{"uid":"u","devId":"d","sessionId":")" + sid +
               R"(","iceUfrag":"abcd","icePassword":"0123456789abcdefghijklmn","aesKey":"00112233445566778899aabbccddeeff"}})";
    };
    const std::string over = connect_token("call-over", token_of(false, 2048));
    // The connect fails with a negative result, logs the refusal once, and makes neither a session
    // nor an offer.
    EXPECT_LT(ravu_p2p_rtc_connect("peer", over.c_str(), static_cast<int>(over.size()), "t", 0, 1000), 0);
    EXPECT_EQ(log.count("token udpRelay of 2048 characters refused: at most 2047 fit"), 1u) << log.text();
    EXPECT_EQ(script().count(), 0u);
    EXPECT_EQ(count("offer", "call-over"), 0u);

    const std::string fits_udp = token_of(false, 2047);
    const std::string fits = connect_token("call-fits", fits_udp);
    std::thread caller(
        [&] { ravu_p2p_rtc_connect("peer", fits.c_str(), static_cast<int>(fits.size()), "t", 0, 30000); });
    ASSERT_TRUE(wait_count("offer", "call-fits", "mqtt", 1));
    // The 2047-character relay token reaches the session's udp_token unchanged.
    EXPECT_EQ(script().snapshot()[0].params.udp_token, fits_udp);
    ravu_p2p_rtc_connect_break();
    caller.join();
    all_read_by_python();
}

TEST_F(EngineSignaling, NoSecretInTheLog)
{
    LogCapture log(RAVU_P2P_LOG_TRACE);
    const std::vector<std::string> secrets = {"0fabf4db4fc9e28984e52b5d08b5f9df", "IcePwdSecret0123456789ab",
                                              "RelayCredentialZ9", "AuthTextQ7"};
    // The secrets sit in the SDP (ice-pwd and aes-key), in "auth", and in the udp_token
    // credential.
    const std::string sdp = "v=0\r\na=ice-pwd:" + secrets[1] + "\r\na=aes-key:" + secrets[0] + "\r\n";
    JsonPtr m = parse_json(offer_msg(sdp));
    cJSON_AddStringToObject(m.get(), "auth", secrets[3].c_str());
    cJSON_AddItemToObject(
        m.get(), "udp_token",
        cJSON_Parse((R"({"credential":")" + secrets[2] + R"(","ip":"192.0.2.3"})").c_str()));
    char* mtext = cJSON_PrintUnformatted(m.get());
    const std::string offer = signaling(hdr("sec"), mtext);
    cJSON_free(mtext);
    ASSERT_EQ(set_signaling(offer), 0);
    // The repeat and the candidate make the retransmit and candidate paths log too.
    ASSERT_EQ(set_signaling(offer), 0);
    ASSERT_EQ(set_signaling(signaling(hdr("sec", "candidate"), R"({"candidate":"candidate:1"})")), 0);
    // Four candidates mean both answers, to the offer and to its repeat, are out.
    ASSERT_TRUE(wait_count("candidate", "sec", "mqtt", 4));
    ASSERT_TRUE(
        ravu_test::wait_until([] { return SessionScript::get().snapshot()[0].candidates.size() == 1; }));
    // auth reaches the session's params unchanged while appearing nowhere in the log file.
    EXPECT_STREQ(script().snapshot()[0].params.auth, secrets[3].c_str());
    const std::string text = log.text();
    EXPECT_NE(text.find("process signaling offer"), std::string::npos);
    for (const std::string& s : secrets) {
        EXPECT_EQ(text.find(s), std::string::npos) << s;
    }
    // Waits for any signalling message, so records of the sending path have been written too.
    ASSERT_TRUE(ravu_test::wait_until([] { return !Collector::get().of("", "").empty(); }));
    std::vector<Sent> logs;
    ASSERT_TRUE(ravu_test::wait_until([&] {
        logs.clear();
        for (const Sent& s : sent().all()) {
            if (s.cb == "log") {
                logs.push_back(s);
            }
        }
        return !logs.empty();
    }));
    // Only the records that came through the log callback are checked, with every secret passed to
    // the script.
    JsonPtr res = python_check(logs, secrets);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(res.get(), 0), "ok")));
}

} // namespace
} // namespace rtctest
