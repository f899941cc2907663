// The replay table of commands over a link without TLS, on its own.
#include "device/guard/cmd_guard.h"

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

class CmdGuard : public ::testing::Test
{
protected:
    bool take(TIME_T t, const std::string& text, TIME_T now = kNow, BOOL_T synced = TRUE)
    {
        return cmd_guard_take(tbl_.get(), t, text.c_str(), now, synced) == TRUE;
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
        {kNow - 600, "c", true},                             // the window's edges
        {kNow + 600, "c", true},   {kNow - 601, "d", false}, // just outside
        {kNow + 601, "d", false},  {0, "e", false},
        {4294967295U, "e", false}, {kNow + 600, "c", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.taken, take(r.t, r.text)) << r.t << " " << r.text;
    }
}

TEST_F(CmdGuard, UnsyncedClockTakesEverythingAndRemembersNothing)
{
    EXPECT_TRUE(take(5, "a", 10, FALSE));
    EXPECT_TRUE(take(5, "a", 10, FALSE));
    EXPECT_TRUE(take(kNow, "a", kNow + 100000, FALSE));
    EXPECT_TRUE(take(kNow, "a")); // synced now: first time it is remembered
    EXPECT_FALSE(take(kNow, "a"));
}

TEST_F(CmdGuard, EntriesLeaveWithTheWindowAndAFullTableNeverForgetsARepeat)
{
    // Commands spread over the window fill the table.
    for (int i = 0; i < CMD_GUARD_SLOTS; ++i) {
        ASSERT_TRUE(take(kNow - 500 + static_cast<TIME_T>(i), "cmd" + std::to_string(i)));
    }
    // One more: the oldest had to go while still in the window, so a command
    // stamped at or before its time cannot be told from a repeat any more.
    ASSERT_TRUE(take(kNow, "new"));
    EXPECT_FALSE(take(kNow - 500, "cmd0"));
    EXPECT_FALSE(take(kNow - 500, "never seen"));
    EXPECT_TRUE(take(kNow - 499 + CMD_GUARD_SLOTS, "later"));
    for (int i = 1; i < CMD_GUARD_SLOTS; ++i) {
        EXPECT_FALSE(take(kNow - 500 + static_cast<TIME_T>(i), "cmd" + std::to_string(i))) << i;
    }

    // Ten minutes on the old entries are out of the window and free again:
    // the table takes a full set of new ones without forgetting any in time.
    const TIME_T later = kNow + 700;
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
        const TIME_T t = r.command.find(std::to_string(kNow + 1)) != std::string::npos ? kNow + 1 : kNow;
        EXPECT_EQ(r.taken, cmd_guard_take(tbl.get(), t, r.command.c_str(), kNow + 1, r.synced) == TRUE)
            << r.what;
    }
}

// The LAN's reports have no "protocol": the same rule, on the LAN's table.
TEST(CmdGuardReflection, ALanReportSentBackIsRefused)
{
    auto tbl = std::make_unique<CMD_GUARD_S>();
    const std::string report = R"({"dps":{"241":true},"t":)" + std::to_string(kNow) + "}";
    cmd_guard_note_sent(tbl.get(), report.c_str(), kNow);
    EXPECT_FALSE(cmd_guard_take(tbl.get(), kNow, report.c_str(), kNow, TRUE));
    // A query answer (no stamp) is remembered as well.
    cmd_guard_note_sent(tbl.get(), R"({"dps":{"242":true}})", kNow);
    EXPECT_FALSE(cmd_guard_take(tbl.get(), 0, R"({"dps":{"242":true}})", kNow, FALSE));
    const std::string phone = R"({"dps":{"241":true},"t":)" + std::to_string(kNow + 1) + "}";
    EXPECT_TRUE(cmd_guard_take(tbl.get(), kNow + 1, phone.c_str(), kNow + 1, TRUE));
}

// Signalling keeps out of the command table but not out of this rule.
TEST(CmdGuardReflection, OwnSignallingSentBackIsRefused)
{
    auto tbl = std::make_unique<CMD_GUARD_S>();
    const std::string answer = R"({"protocol":302,"t":)" + std::to_string(kNow) +
                               R"(,"data":{"header":{"type":"answer","sessionid":"s1"},"msg":{}}})";
    cmd_guard_note_sent(tbl.get(), answer.c_str(), kNow);
    EXPECT_FALSE(cmd_guard_not_own(tbl.get(), kNow, answer.c_str(), kNow, TRUE));
    const std::string offer = R"({"protocol":302,"t":)" + std::to_string(kNow) +
                              R"(,"data":{"header":{"type":"offer","sessionid":"s1"},"msg":{}}})";
    EXPECT_TRUE(cmd_guard_not_own(tbl.get(), kNow, offer.c_str(), kNow, TRUE));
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
         {take(5, kNow, kUnlock1, kNow, true), take(5, kLater - 300, kUnlock1, kLater, true)}},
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
                EXPECT_EQ(s.taken, cmd_guard_take(tbl.get(), s.t, s.text.c_str(), s.now, TRUE) == TRUE)
                    << sc.what << ", step " << i << ": " << s.text;
            }
        }
    }
}

// The device's own documents, however many, never push a command's content
// out of the table; a flood of them pushes out documents still in the window
// only with every command stamped at or before them refused from then on.
TEST(CmdGuardMovedStamp, TheDevicesDocumentsNeverCrowdOutACommand)
{
    auto tbl = std::make_unique<CMD_GUARD_S>();
    ASSERT_TRUE(cmd_guard_take(tbl.get(), kNow, mqtt_doc(5, kNow, kUnlock1).c_str(), kNow, TRUE));
    const std::string first = mqtt_doc(4, kNow, kUnlock2);
    cmd_guard_note_sent(tbl.get(), first.c_str(), kNow);
    // Two documents a second, each of its own content.
    for (int i = 0; i < CMD_GUARD_SENT_SLOTS; ++i) {
        const TIME_T t = kNow + 1 + static_cast<TIME_T>(i / 2);
        cmd_guard_note_sent(tbl.get(), mqtt_doc(4, t, R"({"109":")" + std::to_string(i) + "\"}").c_str(), t);
    }
    const TIME_T now = kNow + 1 + CMD_GUARD_SENT_SLOTS / 2;
    EXPECT_FALSE(cmd_guard_take(tbl.get(), kNow, mqtt_doc(5, kNow, kUnlock2).c_str(), now, TRUE));
    const TIME_T met = kNow + 10; // a stamp of the flood, met long before now
    EXPECT_FALSE(cmd_guard_take(tbl.get(), met, mqtt_doc(5, met, kUnlock1).c_str(), now, TRUE));
    EXPECT_TRUE(cmd_guard_take(tbl.get(), now, mqtt_doc(5, now, kUnlock1).c_str(), now, TRUE));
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
        EXPECT_TRUE(cmd_guard_take(fresh.get(), r.stamp, text.c_str(), now, TRUE)) << text;
        // The link's table, which met what crossed the wire, refuses it.
        auto tbl = std::make_unique<CMD_GUARD_S>();
        ASSERT_TRUE(cmd_guard_take(tbl.get(), unlock.t, unlock.plain.c_str(), unlock.t, TRUE));
        for (const Frame* f : {&status, &opened, &lan}) {
            if (f->t <= now) { // what the device had sent by then
                cmd_guard_note_sent(tbl.get(), f->plain.c_str(), f->t);
            }
        }
        EXPECT_FALSE(cmd_guard_take(tbl.get(), r.stamp, text.c_str(), now, TRUE)) << text;
    }
}

} // namespace

} // namespace cmd_guard_test
