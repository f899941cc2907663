// The replay table of commands over a link without TLS, on its own.
#include "device/guard/cmd_guard.h"

#include "common/fileio/fio_fault.h"
#include "device/guard/cmd_guard_stamp.h"
#include "device_core/ws_db.h"
#include "device_env.h"

#include "base/crypto/crc32.h"
#include "base/mem/mem_pool.h"
#include "base/time/uni_time.h"
#include "device_core/gw_cntl.h"
#include "device_core/payload_codec.h"

#include <cJSON.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace cmd_guard_test
{

namespace
{

constexpr TIME_T kNow = 1700000000;

std::string doc(TIME_T t, const std::string& name)
{
    return "{\"t\":" + std::to_string(t) + ",\"c\":\"" + name + "\"}";
}

class CmdGuard : public ::testing::Test
{
protected:
    // A command of content name stamped t.
    bool take(TIME_T t, const std::string& name, TIME_T now = kNow, BOOL_T synced = TRUE)
    {
        return cmd_guard_take(tbl_.get(), doc(t, name).c_str(), now, synced) == TRUE;
    }
    std::unique_ptr<CMD_GUARD_S> tbl_ = std::make_unique<CMD_GUARD_S>();
};

TEST_F(CmdGuard, WindowEdgesAndRepeats)
{
    struct Row {
        TIME_T t;
        const char* text;
        bool taken;
    };
    const Row rows[] = {
        {kNow, "a", true},         {kNow, "a", false},       // the same command again
        {kNow, "b", true},                                   // another command of the same second
        {kNow - 1, "a", true},                               // the same text at another time
        {kNow - 120, "c", true},                             // the window's edges
        {kNow + 120, "c", true},   {kNow - 121, "d", false}, // just outside
        {kNow + 121, "d", false},  {0, "e", false},
        {4294967295U, "e", false}, {kNow + 120, "c", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.taken, take(r.t, r.text)) << r.t << " " << r.text;
    }
}

// Before the sync there is no window to judge, but a repeat is still one:
// nothing leaves the table by age, and what it met stays met after the sync.
TEST_F(CmdGuard, UnsyncedClockJudgesNoWindowButEveryRepeat)
{
    EXPECT_TRUE(take(5, "a", 10, FALSE));
    EXPECT_FALSE(take(5, "a", 10, FALSE));
    EXPECT_TRUE(take(5, "b", 11, FALSE));               // another command of the same second
    EXPECT_FALSE(take(5, "a", 100000, FALSE));          // no age makes it new
    EXPECT_TRUE(take(kNow, "a", kNow + 100000, FALSE)); // far from the clock: no window yet
    EXPECT_FALSE(take(kNow, "a", kNow + 100001, FALSE));
    EXPECT_FALSE(take(kNow, "a"));                                       // synced now: met before
    EXPECT_FALSE(cmd_guard_take(tbl_.get(), R"({"c":"x"})", 10, FALSE)); // no stamp, synced or not
}

TEST_F(CmdGuard, EntriesLeaveWithTheWindowAndAFullTableNeverForgetsARepeat)
{
    // Commands spread over the window, eight a second, fill the table.
    const auto stamp = [](int i) { return kNow - 100 + static_cast<TIME_T>(i / 8); };
    for (int i = 0; i < CMD_GUARD_SLOTS; ++i) {
        ASSERT_TRUE(take(stamp(i), "cmd" + std::to_string(i)));
    }
    // One more: the oldest had to go while still in the window, so a command
    // stamped at or before its time cannot be told from a repeat any more.
    ASSERT_TRUE(take(kNow, "new"));
    EXPECT_FALSE(take(kNow - 100, "cmd0"));
    EXPECT_FALSE(take(kNow - 100, "never seen"));
    EXPECT_TRUE(take(kNow - 99, "later"));
    for (int i = 1; i < CMD_GUARD_SLOTS; ++i) {
        EXPECT_FALSE(take(stamp(i), "cmd" + std::to_string(i))) << i;
    }

    // Minutes on the old entries are out of the window and free again: the
    // table takes a full set of new ones without forgetting any in time.
    const TIME_T later = kNow + 300;
    for (int i = 0; i < CMD_GUARD_SLOTS - 2; ++i) {
        ASSERT_TRUE(take(later, "next" + std::to_string(i), later)) << i;
    }
    EXPECT_FALSE(take(later, "next0", later));
    EXPECT_FALSE(take(kNow, "new", later)); // its repeat: by now outside the window
}

// A data-point document of the MQTT channel as the device and the cloud form it.
std::string mqtt_doc(int protocol, TIME_T t, const std::string& dps, const std::string& more = "")
{
    return "{\"protocol\":" + std::to_string(protocol) + ",\"t\":" + std::to_string(t) +
           ",\"data\":{\"dps\":" + dps + "}" + more + "}";
}

constexpr const char* kUnlock1 = R"({"241":true})";
constexpr const char* kUnlock2 = R"({"242":true})";

// A report of the device sent back as a command, whatever its first block
// makes of "protocol" and whatever the clock: refused; what differs from it
// in content is taken.
TEST(CmdGuardReflection, ADocumentTheDeviceSentIsNeverTakenBack)
{
    const std::string report = mqtt_doc(4, kNow, kUnlock1);
    struct Row {
        const char* what;
        std::string command;
        BOOL_T synced;
        bool taken;
    };
    const Row rows[] = {
        {"the report as it went out", report, TRUE, false},
        {"its first block from a command", mqtt_doc(5, kNow, kUnlock1), TRUE, false},
        {"before the clock is synced", mqtt_doc(5, kNow, kUnlock1), FALSE, false},
        {"another protocol of two digits", mqtt_doc(22, kNow, kUnlock1), TRUE, false},
        {"another protocol of three digits", mqtt_doc(312, kNow, kUnlock1), TRUE, false},
        {"no protocol at all", R"({"t":)" + std::to_string(kNow) + R"(,"data":{"dps":{"241":true}}})", TRUE,
         false},
        {"the member named in capitals",
         R"({"PROTOCOL":5,"T":)" + std::to_string(kNow) + R"(,"Data":{"dps":{"241":true}}})", TRUE, false},
        {"spaced and escaped",
         R"({ "protocol" : 5, "t" : )" + std::to_string(kNow) +
             R"(, "data" : { "dps" : { "\u0032\u00341" : true } } })",
         TRUE, false},
        {"another value", mqtt_doc(5, kNow, R"({"241":false})"), TRUE, true},
        {"another door", mqtt_doc(5, kNow, kUnlock2), TRUE, true},
        {"the same order with an ackId", mqtt_doc(5, kNow, kUnlock1, R"(,"ackId":"a1")"), TRUE, true},
        {"the same order a second later", mqtt_doc(5, kNow + 1, kUnlock1), TRUE, true},
    };
    for (const Row& r : rows) {
        auto tbl = std::make_unique<CMD_GUARD_S>();
        cmd_guard_note_sent(tbl.get(), report.c_str(), kNow);
        EXPECT_EQ(r.taken, cmd_guard_take(tbl.get(), r.command.c_str(), kNow + 1, r.synced) == TRUE)
            << r.what;
    }
}

// The LAN's reports have no "protocol": the same rule, on the LAN's table.
TEST(CmdGuardReflection, ALanReportSentBackIsRefused)
{
    auto tbl = std::make_unique<CMD_GUARD_S>();
    const std::string report = R"({"dps":{"241":true},"t":)" + std::to_string(kNow) + "}";
    cmd_guard_note_sent(tbl.get(), report.c_str(), kNow);
    EXPECT_FALSE(cmd_guard_take(tbl.get(), report.c_str(), kNow, TRUE));
    // A query answer (no stamp) is remembered as well.
    cmd_guard_note_sent(tbl.get(), R"({"dps":{"242":true}})", kNow);
    EXPECT_FALSE(cmd_guard_take(tbl.get(), R"({"dps":{"242":true}})", kNow, FALSE));
    const std::string phone = R"({"dps":{"241":true},"t":)" + std::to_string(kNow + 1) + "}";
    EXPECT_TRUE(cmd_guard_take(tbl.get(), phone.c_str(), kNow + 1, TRUE));
}

// Signalling keeps out of the command table but not out of this rule.
TEST(CmdGuardReflection, OwnSignallingSentBackIsRefused)
{
    auto tbl = std::make_unique<CMD_GUARD_S>();
    const std::string answer = R"({"protocol":302,"t":)" + std::to_string(kNow) +
                               R"(,"data":{"header":{"type":"answer","sessionid":"s1"},"msg":{}}})";
    cmd_guard_note_sent(tbl.get(), answer.c_str(), kNow);
    EXPECT_FALSE(cmd_guard_not_own(tbl.get(), answer.c_str(), kNow, TRUE));
    const std::string offer = R"({"protocol":302,"t":)" + std::to_string(kNow) +
                              R"(,"data":{"header":{"type":"offer","sessionid":"s1"},"msg":{}}})";
    EXPECT_TRUE(cmd_guard_not_own(tbl.get(), offer.c_str(), kNow, TRUE));
}

// What the table meets, in order: a command taken (or refused) or a document
// sent, at a time of the device's clock.
struct Step {
    enum Kind { kTake, kSend } kind;
    std::string text;
    TIME_T t;   // the stamp in the text
    TIME_T now; // the device's clock
    bool taken; // kTake: expected
};

Step take(int protocol, TIME_T t, const std::string& dps, TIME_T now, bool taken,
          const std::string& more = "")
{
    return Step{Step::kTake, mqtt_doc(protocol, t, dps, more), t, now, taken};
}

Step sent(TIME_T t, const std::string& dps)
{
    return Step{Step::kSend, mqtt_doc(4, t, dps), t, t, true};
}

// A stamp block moved from a fresher frame onto a command whose content the
// table met before (an old command, or a document the device sent): refused
// once that stamp was met elsewhere longer ago than two commands of one
// second lie apart. Commands that merely share a second or a content pass.
TEST(CmdGuardMovedStamp, KnownContentUnderAStampMetElsewhere)
{
    constexpr TIME_T kLater = kNow + 3600; // an hour after the capture
    struct Scenario {
        const char* what;
        std::vector<Step> steps;
    };
    const Scenario scenarios[] = {
        {"an unlock of an hour ago under a fresh command's stamp",
         {take(5, kNow, kUnlock1, kNow, true), take(5, kLater, kUnlock2, kLater, true),
          take(5, kLater, kUnlock1, kLater + 6, false)}},
        {"an unlock of an hour ago under the stamp of the device's report",
         {take(5, kNow, kUnlock1, kNow, true), sent(kLater, R"({"110":1})"),
          take(5, kLater, kUnlock1, kLater + 6, false)}},
        {"the device's old report of an opening under a fresh stamp",
         {sent(kNow, kUnlock1), sent(kLater, R"({"110":1})"), take(5, kLater, kUnlock1, kLater + 6, false)}},
        {"a repeat refused between the capture and its transplant",
         {take(5, kNow, kUnlock1, kNow, true), take(5, kLater, kUnlock2, kLater, true),
          take(5, kLater, kUnlock2, kLater + 1, false), take(5, kLater, kUnlock1, kLater + 9, false)}},
        {"two different commands within one second, the second known",
         {take(5, kNow, kUnlock2, kNow, true), take(5, kLater, kUnlock1, kLater, true),
          take(5, kLater, kUnlock2, kLater + 1, true)}},
        {"a command in the second of the device's report",
         {take(5, kNow, kUnlock1, kNow, true), sent(kLater, R"({"110":1})"),
          take(5, kLater, kUnlock1, kLater + 1, true)}},
        {"the same command at a later fresh second",
         {take(5, kNow, kUnlock1, kNow, true), take(5, kNow + 60, kUnlock1, kNow + 60, true),
          take(5, kLater, kUnlock1, kLater + 4, true)}},
        {"a stamp a little off, never met",
         {take(5, kNow, kUnlock1, kNow, true), take(5, kLater - 100, kUnlock1, kLater, true)}},
        {"a new content under a stamp met long ago",
         {take(5, kNow, kUnlock1, kNow, true), take(5, kLater, kUnlock2, kLater, true),
          take(5, kLater, kUnlock1, kLater + 30, true, R"(,"ackId":"new")")}},
        {"the same capture again",
         {take(5, kNow, kUnlock1, kNow, true), take(5, kNow, kUnlock1, kNow + 1, false)}},
    };
    for (const Scenario& sc : scenarios) {
        auto tbl = std::make_unique<CMD_GUARD_S>();
        int i = 0;
        for (const Step& s : sc.steps) {
            ++i;
            if (s.kind == Step::kSend) {
                cmd_guard_note_sent(tbl.get(), s.text.c_str(), s.now);
            } else {
                EXPECT_EQ(s.taken, cmd_guard_take(tbl.get(), s.text.c_str(), s.now, TRUE) == TRUE)
                    << sc.what << ", step " << i << ": " << s.text;
            }
        }
    }
}

// The moved stamp's age at its edge: a known content under a stamp the
// device met elsewhere exactly 5 s before is taken (two commands of one
// second lie that far apart at most); 6 s before, refused.
TEST(CmdGuardMovedStamp, TheAgeOfAStampMetElsewhereAtItsEdge)
{
    constexpr TIME_T kLater = kNow + 3600;
    for (TIME_T age : {5U, 6U}) {
        SCOPED_TRACE(age);
        auto tbl = std::make_unique<CMD_GUARD_S>();
        ASSERT_TRUE(cmd_guard_take(tbl.get(), mqtt_doc(5, kNow, kUnlock1).c_str(), kNow, TRUE));
        cmd_guard_note_sent(tbl.get(), mqtt_doc(4, kLater, R"({"110":1})").c_str(), kLater);
        EXPECT_EQ(age == 5, cmd_guard_take(tbl.get(), mqtt_doc(5, kLater, kUnlock1).c_str(), kLater + age,
                                           TRUE) == TRUE);
    }
}

// The device's own documents, however many, never push a command's content
// out of the table; a flood of them pushes out documents still in the window
// only with every command stamped at or before them refused from then on.
TEST(CmdGuardMovedStamp, TheDevicesDocumentsNeverCrowdOutACommand)
{
    auto tbl = std::make_unique<CMD_GUARD_S>();
    ASSERT_TRUE(cmd_guard_take(tbl.get(), mqtt_doc(5, kNow, kUnlock1).c_str(), kNow, TRUE));
    const std::string first = mqtt_doc(4, kNow, kUnlock2);
    cmd_guard_note_sent(tbl.get(), first.c_str(), kNow);
    // Two documents a second, each of its own content.
    for (int i = 0; i < CMD_GUARD_SENT_SLOTS; ++i) {
        const TIME_T t = kNow + 1 + static_cast<TIME_T>(i / 2);
        cmd_guard_note_sent(tbl.get(), mqtt_doc(4, t, R"({"109":")" + std::to_string(i) + "\"}").c_str(), t);
    }
    const TIME_T now = kNow + 1 + CMD_GUARD_SENT_SLOTS / 2;
    EXPECT_FALSE(cmd_guard_take(tbl.get(), mqtt_doc(5, kNow, kUnlock2).c_str(), now, TRUE));
    const TIME_T met = kNow + 10; // a stamp of the flood, met long before now
    EXPECT_FALSE(cmd_guard_take(tbl.get(), mqtt_doc(5, met, kUnlock1).c_str(), now, TRUE));
    EXPECT_TRUE(cmd_guard_take(tbl.get(), mqtt_doc(5, now, kUnlock1).c_str(), now, TRUE));
}

// ---- the same arrangements from real frames, cut into cipher blocks as a
// listener without the key cuts them

void force_clock(TIME_T t)
{
    uni_time_set_posix(t + 100000, 2);
    uni_time_set_posix(t, 2);
}

struct Frame {
    std::vector<BYTE_T> bytes;
    std::string plain;
    TIME_T t = 0;
};

// The device's codec packing a data object at the clock's time t.
Frame pack(DP_CMD_TYPE_E cmd, const std::string& data, UINT_T protocol, TIME_T t)
{
    force_clock(t);
    BYTE_T* out = nullptr;
    UINT_T len = 0;
    CHAR_T* plain = nullptr;
    Frame f;
    EXPECT_EQ(OPRT_OK, pack_data_with_cmd_plain(cmd, data.c_str(), protocol, 1, &out, &len, &plain));
    if (out == nullptr || plain == nullptr) {
        return f;
    }
    f.bytes.assign(out, out + len);
    f.plain = plain;
    Free(out);
    Free(plain);
    cJSON* root = cJSON_Parse(f.plain.c_str());
    const cJSON* st = cJSON_GetObjectItem(root, "t");
    f.t = cJSON_IsNumber(st) ? static_cast<TIME_T>(st->valuedouble) : 0;
    cJSON_Delete(root);
    return f;
}

// Cipher block i of `from` in place of block i of `into`, the CRC made right again.
std::vector<BYTE_T> swap_block(const Frame& into, const Frame& from, size_t i)
{
    std::vector<BYTE_T> b = into.bytes;
    const size_t at = PRO_FORMAT_B_HEAD + 16 * i;
    std::copy(from.bytes.begin() + static_cast<long>(at), from.bytes.begin() + static_cast<long>(at + 16),
              b.begin() + static_cast<long>(at));
    const UINT_T crc = hash_crc32i_total(b.data() + 7, static_cast<USHORT_T>(b.size() - 7));
    for (int k = 0; k < 4; ++k) {
        b[3 + k] = static_cast<BYTE_T>(crc >> (24 - 8 * k));
    }
    return b;
}

std::string decoded(DP_CMD_TYPE_E cmd, const std::vector<BYTE_T>& b)
{
    CHAR_T* text = nullptr;
    EXPECT_EQ(OPRT_OK, parse_data_with_cmd(cmd, b.data(), static_cast<UINT_T>(b.size()), &text));
    const std::string s = text != nullptr ? text : "";
    Free(text);
    return s;
}

TEST(CmdGuardFrames, BlocksOfCapturedFramesOpenNothing)
{
    GW_CNTL_S* gw = get_gw_cntl();
    std::strcpy(gw->gw_if.prtl_ver, "2.2");
    std::strcpy(gw->gw_if.lan_prtl_ver, "3.3");
    std::strcpy(gw->gw_actv.local_key, "0123456789abcdef");
    const TIME_T later = kNow + 3600;
    const Frame unlock = pack(DP_CMD_MQ, R"({"dps":{"241":true}})", 5, kNow);       // the cloud's, captured
    const Frame status = pack(DP_CMD_MQ, R"({"dps":{"110":1}})", 4, later);         // any fresh frame
    const Frame opened = pack(DP_CMD_MQ, R"({"dps":{"241":true}})", 4, later + 30); // the device's report
    const Frame lan = pack(DP_CMD_LAN, R"({"dps":{"241":true}})", 0, later + 30);   // its report on the LAN
    ASSERT_EQ(std::string(R"({"protocol":5,"t)"), unlock.plain.substr(0, 16));

    struct Row {
        const char* what;
        DP_CMD_TYPE_E cmd;
        std::vector<BYTE_T> frame;
        TIME_T stamp;
        TIME_T after; // seconds after the frame that gave its stamp crossed the wire
    };
    const Row rows[] = {
        {"the capture under the stamp block of a fresh frame", DP_CMD_MQ, swap_block(unlock, status, 1),
         status.t, 10}, // an attacker who waits 10 s: two commands of one second come far closer
        {"the device's report with a command's first block", DP_CMD_MQ, swap_block(opened, unlock, 0),
         opened.t, 0},
        {"the device's report as it is", DP_CMD_MQ, opened.bytes, opened.t, 0},
        {"the LAN report as a command", DP_CMD_LAN, lan.bytes, lan.t, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string text = decoded(r.cmd, r.frame);
        ASSERT_NE(std::string::npos, text.find(R"("241":true)")) << text;
        const TIME_T now = r.stamp + r.after;
        // A table that met none of it takes the forgery: it is a valid command.
        auto fresh = std::make_unique<CMD_GUARD_S>();
        EXPECT_TRUE(cmd_guard_take(fresh.get(), text.c_str(), now, TRUE)) << text;
        // The link's table, which met what crossed the wire, refuses it.
        auto tbl = std::make_unique<CMD_GUARD_S>();
        ASSERT_TRUE(cmd_guard_take(tbl.get(), unlock.plain.c_str(), unlock.t, TRUE));
        for (const Frame* f : {&status, &opened, &lan}) {
            if (f->t <= now) { // what the device had sent by then
                cmd_guard_note_sent(tbl.get(), f->plain.c_str(), f->t);
            }
        }
        EXPECT_FALSE(cmd_guard_take(tbl.get(), text.c_str(), now, TRUE)) << text;
    }
}

// ---- the stamp, as every path reads it

TEST(CmdGuardStamp, OneRuleForT)
{
    struct Row {
        const char* doc;
        bool ok;
        TIME_T t;
    } rows[] = {
        {R"({"t":1})", true, 1},
        {R"({"t":4294967295})", true, 4294967295U},
        {R"({"t":4294967296})", false, 0},
        {R"({"t":0})", false, 0},
        {R"({"t":-1})", false, 0},
        {R"({"t":1700000000.5})", false, 0},
        {R"({"t":1.7e9})", true, 1700000000},
        {R"({"t":"1700000000"})", false, 0},
        {R"({"t":true})", false, 0},
        {R"({"t":null})", false, 0},
        {R"({"T":1700000000})", true, 1700000000}, // found as the lookups find it
        {R"({"data":{"t":1700000000}})", false, 0},
        {R"([1700000000])", false, 0},
    };
    for (const Row& r : rows) {
        cJSON* doc = cJSON_Parse(r.doc);
        TIME_T t = 99;
        EXPECT_EQ(r.ok, cmd_guard_stamp(doc, &t) == TRUE) << r.doc;
        EXPECT_EQ(r.t, t) << r.doc;
        cJSON_Delete(doc);
    }
}

// ---- the sizes of the memory, at the figure and one past it

// 128 commands in the window are all remembered; the 129th pushes out the
// oldest, and from then on nothing stamped at or before it is taken.
TEST(CmdGuardSizes, FiveHundredTwelveCommandsAndSignalsAtOnce)
{
    auto tbl = std::make_unique<CMD_GUARD_S>();
    const auto cmd = [&](int i, TIME_T now = kNow) {
        return cmd_guard_take(tbl.get(),
                              doc(kNow - 60 + static_cast<TIME_T>(i / 8), "c" + std::to_string(i)).c_str(),
                              now, TRUE) == TRUE;
    };
    for (int i = 0; i < 512; ++i) {
        ASSERT_TRUE(cmd(i)) << i;
    }
    for (int i = 0; i < 512; ++i) {
        EXPECT_FALSE(cmd(i)) << i; // every one still a repeat
    }
    // Stamped like the oldest, but another command: still taken (nothing went).
    EXPECT_TRUE(cmd_guard_take(tbl.get(), doc(kNow - 60, "other").c_str(), kNow, TRUE));
    // The 514th: the oldest had to go.
    EXPECT_TRUE(cmd(1000));
    EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(kNow - 60, "third").c_str(), kNow, TRUE));
}

// 512 documents sent in the window are all known when sent back.
TEST(CmdGuardSizes, FiveHundredTwelveDocumentsSent)
{
    for (const int sent_count : {512, 513}) {
        auto tbl = std::make_unique<CMD_GUARD_S>();
        const auto report = [](int i) {
            return "{\"protocol\":4,\"t\":" + std::to_string(kNow) +
                   ",\"data\":{\"dps\":{\"109\":" + std::to_string(i) + "}}}";
        };
        for (int i = 0; i < sent_count; ++i) {
            cmd_guard_note_sent(tbl.get(), report(i).c_str(), kNow);
        }
        const std::string first = report(0);
        EXPECT_FALSE(cmd_guard_take(tbl.get(), first.c_str(), kNow, TRUE)) << sent_count;
        // One past the figure: the first went, and a command stamped at or
        // before its stamp is refused with it.
        const std::string other = "{\"protocol\":5,\"t\":" + std::to_string(kNow) + ",\"data\":{\"x\":1}}";
        EXPECT_EQ(sent_count == 512, cmd_guard_take(tbl.get(), other.c_str(), kNow, TRUE) == TRUE)
            << sent_count;
    }
}

// ---- signed frames: the whole document is what the device sent

TEST(CmdGuardSigned, TheOwnersCommandDiffersFromTheDevicesReport)
{
    const std::string stamp = std::to_string(kNow);
    // Format A's plain texts carry the sender's sequence number "s"; format B's none.
    const std::string report_a = R"({"protocol":4,"t":)" + stamp + R"(,"data":{"dps":{"241":true}},"s":7})";
    const std::string command_a = R"({"protocol":5,"t":)" + stamp + R"(,"data":{"dps":{"241":true}},"s":1})";
    // The cloud's sequence number may equal the device's: "protocol" alone tells them.
    const std::string command_a7 = R"({"protocol":5,"t":)" + stamp + R"(,"data":{"dps":{"241":true}},"s":7})";
    const std::string report_b = mqtt_doc(4, kNow, kUnlock1);
    const std::string command_b = mqtt_doc(5, kNow, kUnlock1);
    struct Row {
        BOOL_T signed_frames;
        const std::string& report;
        const std::string& text;
        bool taken;
    } rows[] = {
        {TRUE, report_a, command_a, true}, // the owner's tap in the second of the report
        {TRUE, report_a, command_a7, true},
        {TRUE, report_a, report_a, false},   // the report itself sent back
        {FALSE, report_b, command_b, false}, // unsigned: its first block may be moved, so refused
    };
    for (const Row& r : rows) {
        auto tbl = std::make_unique<CMD_GUARD_S>();
        cmd_guard_init(tbl.get(), nullptr, r.signed_frames);
        cmd_guard_note_sent(tbl.get(), r.report.c_str(), kNow);
        EXPECT_EQ(r.taken, cmd_guard_take(tbl.get(), r.text.c_str(), kNow + 2, TRUE) == TRUE)
            << r.signed_frames << " " << r.text;
    }
}

// Under the signature no block moves: a known content under a stamp met
// long before is the owner's, not a transplant.
TEST(CmdGuardSigned, AKnownContentUnderAStampMetBeforeIsTaken)
{
    for (const BOOL_T signed_frames : {TRUE, FALSE}) {
        auto tbl = std::make_unique<CMD_GUARD_S>();
        cmd_guard_init(tbl.get(), nullptr, signed_frames);
        ASSERT_TRUE(cmd_guard_take(tbl.get(), mqtt_doc(5, kNow, kUnlock1).c_str(), kNow, TRUE));
        cmd_guard_note_sent(tbl.get(), mqtt_doc(4, kNow + 100, R"({"110":1})").c_str(), kNow + 100);
        EXPECT_EQ(signed_frames == TRUE, cmd_guard_take(tbl.get(), mqtt_doc(5, kNow + 100, kUnlock1).c_str(),
                                                        kNow + 110, TRUE) == TRUE)
            << signed_frames;
    }
}

// ---- the floor kept in the store: a restart or a power cut forgets nothing

class CmdGuardKept : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(OPRT_OK, store_.open()); }
    void TearDown() override { store_.close(); }

public:
    // The link started again, as after a restart (the store closed and read anew).
    std::unique_ptr<CMD_GUARD_S> restart(BOOL_T signed_frames = TRUE)
    {
        store_.close();
        EXPECT_EQ(OPRT_OK, store_.open());
        auto tbl = std::make_unique<CMD_GUARD_S>();
        cmd_guard_init(tbl.get(), CMD_GUARD_RECORD_LAN, signed_frames);
        return tbl;
    }

protected:
    devtest::StoreRoot store_;
};

// Commands taken (before the sync and after it, one of them then dropped by
// its link), then a restart: before the new sync (the clock anything) or
// after it, nothing at or below the highest stamp taken acts again.
void restart_scenario(CmdGuardKept* f, BOOL_T synced_after)
{
    auto tbl = f->restart();
    ASSERT_TRUE(cmd_guard_take(tbl.get(), doc(kNow - 10, "open").c_str(), 50, FALSE));
    ASSERT_TRUE(cmd_guard_take(tbl.get(), doc(kNow, "open").c_str(), kNow, TRUE));
    // Taken, then dropped by its link (held by an upgrade): met all the same.
    ASSERT_TRUE(cmd_guard_take(tbl.get(), doc(kNow + 5, "dropped").c_str(), kNow + 5, TRUE));
    tbl = f->restart();
    const TIME_T now = synced_after ? kNow + 60 : 30;
    struct Row {
        TIME_T t;
        const char* name;
        bool taken;
    } rows[] = {
        {kNow - 10, "open", false},           {kNow, "open", false},
        {kNow + 5, "dropped", false},         {kNow - 86400, "a day old", false},
        {kNow + 5, "the same second", false}, // at the floor: not told from one taken
        {kNow + 6, "one past", true},         {kNow + 6, "another of that second", true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.taken, cmd_guard_take(tbl.get(), doc(r.t, r.name).c_str(), now, synced_after) == TRUE)
            << r.t << " " << r.name;
    }
    // What was taken since raised the floor in turn.
    tbl = f->restart();
    EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(kNow + 6, "one past").c_str(), now, synced_after));
    EXPECT_TRUE(cmd_guard_take(tbl.get(), doc(kNow + 7, "next").c_str(), now, synced_after));
}

TEST_F(CmdGuardKept, NothingTakenBeforeARestartActsBeforeTheSync)
{
    restart_scenario(this, FALSE);
}

TEST_F(CmdGuardKept, NothingTakenBeforeARestartActsAfterTheSync)
{
    restart_scenario(this, TRUE);
}

// One stamp far ahead (4294967295, taken before the sync) closes nothing once
// the clock syncs, a restart between or not: the floor comes back to the
// highest stamp taken below it, so that what was taken stays refused (the
// far one by the window) and the owner's next command is taken at once.
// With that stamp unknown (a second far ahead) the floor comes back to the
// clock plus the window, and the owner's command waits for the clock. The
// floor's comparison: at it refused, one past taken.
TEST_F(CmdGuardKept, NoOneStampClosesTheLinkPastTheNextSync)
{
    struct Row {
        const char* name;
        std::vector<TIME_T> far; // taken before the sync, after "genuine"
        bool restart;            // between those and the sync
        TIME_T floor;            // the floor brought back at kNow (after a restart)
    } rows[] = {
        {"one far stamp, restart", {4294967295U}, true, kNow - 5},
        {"one far stamp, no restart", {4294967295U}, false, kNow - 5},
        {"two far stamps, restart", {4294967294U, 4294967295U}, true, kNow + 120},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(OPRT_OK, wd_pair_write(CMD_GUARD_RECORD_LAN, 0));
        auto tbl = restart();
        ASSERT_TRUE(cmd_guard_take(tbl.get(), doc(kNow - 5, "genuine").c_str(), 40, FALSE));
        for (const TIME_T t : r.far) {
            ASSERT_TRUE(cmd_guard_take(tbl.get(), doc(t, "far").c_str(), 50, FALSE));
        }
        if (r.restart) {
            tbl = restart();
            EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(kNow, "before the sync").c_str(), 60, FALSE));
        }
        // Synced at kNow.
        EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(kNow - 5, "genuine").c_str(), kNow, TRUE));
        EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(r.far.back(), "far").c_str(), kNow, TRUE));
        if (r.restart) {
            EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(r.floor, "at the floor").c_str(), kNow, TRUE));
        }
        const TIME_T owner = r.floor + 1;
        if (owner > kNow + 120) {
            // The owner's command waits for the clock to pass the floor.
            EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(kNow + 60, "owner early").c_str(), kNow + 60, TRUE));
        }
        const TIME_T owner_at = owner > kNow + 120 ? owner : kNow;
        EXPECT_TRUE(cmd_guard_take(tbl.get(), doc(owner, "owner").c_str(), owner_at, TRUE));
        // The store holds the floor brought back (and raised since), not the far stamp.
        tbl = restart();
        EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(owner, "owner").c_str(), owner_at + 1, TRUE));
        EXPECT_TRUE(cmd_guard_take(tbl.get(), doc(owner + 1, "next").c_str(), owner_at + 1, TRUE));
    }
}

// A stamp taken between the two kept (commands out of order) moves the
// lower: after a restart, a floor far ahead comes back to it.
TEST_F(CmdGuardKept, AStampBetweenTheTwoKeptMovesTheLower)
{
    auto tbl = restart();
    ASSERT_TRUE(cmd_guard_take(tbl.get(), doc(kNow - 9, "first").c_str(), 40, FALSE));
    ASSERT_TRUE(cmd_guard_take(tbl.get(), doc(4294967295U, "far").c_str(), 50, FALSE));
    ASSERT_TRUE(cmd_guard_take(tbl.get(), doc(kNow - 4, "late").c_str(), 55, FALSE));
    tbl = restart();
    EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(kNow - 4, "late").c_str(), kNow, TRUE));
    EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(kNow - 6, "between").c_str(), kNow, TRUE));
    EXPECT_TRUE(cmd_guard_take(tbl.get(), doc(kNow - 3, "owner").c_str(), kNow, TRUE));
}

// A floor ahead of the clock by the window exactly is kept: a command taken
// at the window's edge before a restart stays refused after it.
TEST_F(CmdGuardKept, AFloorWithinTheWindowIsKept)
{
    auto tbl = restart();
    ASSERT_TRUE(cmd_guard_take(tbl.get(), doc(kNow + 120, "edge").c_str(), kNow, TRUE));
    tbl = restart();
    EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(kNow + 120, "edge").c_str(), kNow, TRUE));
    EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(kNow + 119, "below").c_str(), kNow, TRUE));
    EXPECT_TRUE(cmd_guard_take(tbl.get(), doc(kNow + 121, "past").c_str(), kNow + 1, TRUE));
}

// Each link keeps its own floor; a table with no record keeps none.
TEST_F(CmdGuardKept, EachLinkItsOwnRecord)
{
    auto lan = restart();
    ASSERT_TRUE(cmd_guard_take(lan.get(), doc(kNow, "open").c_str(), kNow, TRUE));
    auto mqtt = std::make_unique<CMD_GUARD_S>();
    cmd_guard_init(mqtt.get(), CMD_GUARD_RECORD_MQTT, TRUE);
    EXPECT_TRUE(cmd_guard_take(mqtt.get(), doc(kNow, "open").c_str(), kNow, TRUE));
    auto none = std::make_unique<CMD_GUARD_S>();
    cmd_guard_init(none.get(), nullptr, TRUE);
    EXPECT_TRUE(cmd_guard_take(none.get(), doc(kNow + 9, "open").c_str(), kNow, TRUE));
    auto none_again = std::make_unique<CMD_GUARD_S>();
    cmd_guard_init(none_again.get(), nullptr, TRUE);
    EXPECT_TRUE(cmd_guard_take(none_again.get(), doc(kNow + 9, "open").c_str(), kNow, TRUE));
}

// A record that is not what the guard writes refuses every stamp until the
// sync: a floor that cannot be read cannot be trusted to be low.
TEST_F(CmdGuardKept, AnUnreadableFloorRefusesEverything)
{
    const std::string junk = "12ab";
    ASSERT_EQ(OPRT_OK, wd_common_write(CMD_GUARD_RECORD_LAN, reinterpret_cast<const BYTE_T*>(junk.data()),
                                       static_cast<UINT_T>(junk.size())));
    auto tbl = restart();
    EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(kNow, "open").c_str(), 50, FALSE));
    EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(4294967295U, "open").c_str(), 60, FALSE));
    // Synced, it is a floor too far ahead like any: the clock plus the window.
    EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(kNow + 120, "open").c_str(), kNow, TRUE));
    EXPECT_TRUE(cmd_guard_take(tbl.get(), doc(kNow + 121, "open").c_str(), kNow + 1, TRUE));
}

// On the command's road the floor costs one fsync: a command stamped in a new
// second is taken after one, a command of a second already kept after none.
TEST_F(CmdGuardKept, OneFsyncForACommandThatMovesTheFloor)
{
    auto tbl = restart();
    fio_fault_seam_install();
    struct Row {
        TIME_T t;
        const char* name;
        UINT_T fsyncs;
    } rows[] = {
        {kNow, "first", 1},
        {kNow, "same second", 0},
        {kNow + 1, "next second", 1},
        {kNow + 7, "later", 1},
    };
    for (const Row& r : rows) {
        fio_stats_reset();
        ASSERT_TRUE(cmd_guard_take(tbl.get(), doc(r.t, r.name).c_str(), kNow + 7, TRUE)) << r.name;
        EXPECT_EQ(r.fsyncs, fio_stats_calls(FIO_OP_FSYNC)) << r.name;
    }
    tbl = restart();
    EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(kNow + 7, "later").c_str(), kNow + 8, TRUE));
}

// A power cut while the newer slot is written: its bytes torn, the next
// start reads the floor of the slot before it; the write after that starts
// from it.
TEST_F(CmdGuardKept, ATornWriteFallsBackToTheFloorBefore)
{
    auto tbl = restart();
    ASSERT_TRUE(cmd_guard_take(tbl.get(), doc(kNow, "a").c_str(), kNow, TRUE));
    ASSERT_TRUE(cmd_guard_take(tbl.get(), doc(kNow + 1, "b").c_str(), kNow + 1, TRUE));
    // The slot write of kNow + 2 stores half its bytes, then the power goes.
    fio_fault_set(FIO_OP_WRITE, 1, FIO_FAULT_SHORT, TRUE, EIO);
    cmd_guard_take(tbl.get(), doc(kNow + 2, "torn").c_str(), kNow + 2, TRUE);
    ASSERT_TRUE(fio_fault_fired());
    fio_fault_clear();
    tbl = restart();
    EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(kNow + 1, "b").c_str(), kNow + 3, TRUE));
    EXPECT_TRUE(cmd_guard_take(tbl.get(), doc(kNow + 2, "torn").c_str(), kNow + 3, TRUE));
    tbl = restart();
    EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(kNow + 2, "torn").c_str(), kNow + 3, TRUE));
    EXPECT_TRUE(cmd_guard_take(tbl.get(), doc(kNow + 3, "next").c_str(), kNow + 3, TRUE));
}

// Both slots spoilt (not what the guard writes): every stamp refused until
// the sync, as a record that cannot be read.
TEST_F(CmdGuardKept, NeitherSlotWholeRefusesEverything)
{
    auto tbl = restart();
    ASSERT_TRUE(cmd_guard_take(tbl.get(), doc(kNow, "a").c_str(), kNow, TRUE));
    {
        const std::string path = store_.dir() + CMD_GUARD_RECORD_LAN ".pair";
        FILE* f = std::fopen(path.c_str(), "rb+");
        ASSERT_NE(nullptr, f) << path;
        const std::string junk(1024, 'x');
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }
    tbl = restart();
    EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(kNow + 5, "open").c_str(), 50, FALSE));
    EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(kNow + 120, "open").c_str(), kNow, TRUE));
    EXPECT_TRUE(cmd_guard_take(tbl.get(), doc(kNow + 121, "open").c_str(), kNow + 1, TRUE));
}

// A floor kept in the form before the slots is moved into them at the start.
TEST_F(CmdGuardKept, AFloorKeptInTheRecordBeforeIsMoved)
{
    const std::string old = std::to_string(kNow + 3);
    ASSERT_EQ(OPRT_OK, wd_common_write(CMD_GUARD_RECORD_LAN, reinterpret_cast<const BYTE_T*>(old.data()),
                                       static_cast<UINT_T>(old.size())));
    auto tbl = restart();
    EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(kNow + 3, "at").c_str(), kNow, TRUE));
    tbl = restart();
    EXPECT_FALSE(cmd_guard_take(tbl.get(), doc(kNow + 3, "at").c_str(), kNow, TRUE));
    EXPECT_TRUE(cmd_guard_take(tbl.get(), doc(kNow + 4, "past").c_str(), kNow, TRUE));
}

} // namespace

} // namespace cmd_guard_test
