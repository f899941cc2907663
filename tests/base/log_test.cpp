/*
 * Drives the log manager through its public calls and checks each finished line as an output
 * function receives it: the bracketed prefix of stamp, label and source name, the
 * module-then-global level filter, the cut to the buffer length, the trimming of the text's own
 * line ends, raw lines, output terms, and the refusal of a log call made from inside an output.
 * Each LogTest case releases and recreates the manager with capture as its output, so lines land
 * in g_lines in call order. term_a and term_b record which term got a line and which FILE pointer
 * came with it. The fixture pins the clock and zone so stamps match fixed patterns.
 */
#include "base/log/log.h"
#include "base/time/uni_time.h"
#include "platform/plat_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace log_test
{

namespace
{

// Outputs run under the manager's mutex, so these need no lock of their own.
std::vector<std::string> g_lines;
// Each entry pairs a term's tag with its text, so a test can check both which outputs got a line
// and the order they were called in.
std::vector<std::pair<std::string, std::string>> g_calls; // (term, text)
// The FILE pointer each tagged term received, so a test can check that the user file reaches the
// output function.
std::vector<FILE*> g_files;

// The default output; it ignores the FILE pointer and keeps only the text.
void capture(const char* s, FILE*)
{
    g_lines.emplace_back(s);
}
// term_a and term_b differ only in their tag, which is what shows the order of calls across
// several terms.
void term_a(const char* s, FILE* f)
{
    g_calls.emplace_back("a", s);
    g_files.push_back(f);
}
void term_b(const char* s, FILE* f)
{
    g_calls.emplace_back("b", s);
    g_files.push_back(f);
}

// A fixed clock value, so the prefix patterns can name the hour and minute; only the seconds may
// move while a test runs, hence the 3[7-9] in the patterns.
constexpr TIME_T kSunday1994 = 784111777; // 1994-11-06 08:49:37 UTC

class LogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A second create only changes the level (see ManagerAndModuleOperations), so a manager
        // left by an earlier test must go first or its output and buffer length would stay.
        ReleaseLogManage();
        ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, capture), 0);
        g_lines.clear();
        g_calls.clear();
        g_files.clear();
        // With zone 00:00 and an empty zone table, stamps show the clock's UTC time, which the
        // patterns below expect as 08:49.
        uni_time_set_posix(kSunday1994, 2);
        ASSERT_EQ(uni_set_time_zone("00:00"), 0);
        uni_set_sum_zone_tbl(nullptr, 0);
    }
    // No manager outlives a test, so later suites see none.
    void TearDown() override { ReleaseLogManage(); }

    // Recreates the manager with another buffer length.
    void recreate(INT_T len)
    {
        // Releasing first is required because creating over a live manager keeps the old buffer
        // length.
        ReleaseLogManage();
        ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_DEBUG, len, capture), 0);
    }
};

TEST_F(LogTest, PrefixMatchesLineFormatInBothStampModes)
{
    // The local stamp moves by the zone: 08:49 plus 5:30 gives the 14:19 the first pattern
    // expects.
    ASSERT_EQ(uni_set_time_zone("+05:30"), 0);
    // PR_DEBUG puts its own call line into the prefix, so the pattern needs the number of the line
    // after this one.
    const int line = __LINE__ + 1;
    ASSERT_EQ(PR_DEBUG("hello %d", 7), 0);
    // Millisecond stamps replace the '--' after the seconds with ':' and one to three digits, as
    // the second pattern shows.
    ASSERT_EQ(SetLogManagemtime(TRUE), 0);
    ASSERT_EQ(PrintLog(nullptr, LOG_LEVEL_ERR, "src/x/door.cpp", 42, "fn", "%s", "ms on"), 0);
    ASSERT_EQ(g_lines.size(), 2u);

    // Local time is UTC 08:49:37 plus 5:30.
    const std::regex plain("^\\[11-06 14:19:3[7-9]-- RAVU Debug\\]\\[log_test\\.cpp:" + std::to_string(line) +
                           "\\] hello 7\r\n$");
    EXPECT_TRUE(std::regex_match(g_lines[0], plain)) << g_lines[0];
    const std::regex ms("^\\[11-06 14:19:3[7-9]:[0-9]{1,3} RAVU Err\\]\\[door\\.cpp:42\\] ms on\r\n$");
    EXPECT_TRUE(std::regex_match(g_lines[1], ms)) << g_lines[1];
}

TEST_F(LogTest, FilterTableAppliesModuleThenGlobalLevel)
{
    struct Case {
        const char* module;
        LOG_LEVEL module_level; // -1: module not registered
        LOG_LEVEL global;
        LOG_LEVEL level;
        OPERATE_RET expect;
        const char* label;
    };
    // Levels used here: 0 Err, 2 Notice, 4 Debug, 5 Trace; a dropped line returns -1002 and a
    // level outside 0..5 returns -2. For example {"mod", 1, 5, 3}: the module's level 1 overrides
    // the global 5, so level 3 is dropped. An unregistered module shows the default label instead
    // of its name.
    const Case cases[] = {
        {"abc", -1, 4, 4, 0, "RAVU Debug"}, {"abc", -1, 4, 5, -1002, nullptr},
        {nullptr, -1, 0, 0, 0, "RAVU Err"}, {nullptr, -1, 0, 1, -1002, nullptr},
        {"mod", 5, 0, 5, 0, "mod Trace"},   {"mod", 1, 5, 3, -1002, nullptr},
        {"mod", 2, 0, 2, 0, "mod Notice"},  {"mod", 4, 4, 6, -2, nullptr},
        {"mod", 4, 4, -1, -2, nullptr},     {nullptr, -1, 5, 6, -2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.module ? c.module : "null") + " module " + std::to_string(c.module_level) +
                     " global " + std::to_string(c.global) + " line " + std::to_string(c.level));
        // Clears the previous case's registration so each row starts with "mod" unknown; deleting
        // an absent module is tolerated.
        DeleteModuleLevel("mod");
        if (c.module_level >= 0) {
            ASSERT_EQ(AddModuleLevel(c.module, c.module_level), 0);
        }
        ASSERT_EQ(SetLogManageAttr(c.global), 0);
        g_lines.clear();
        EXPECT_EQ(PrintLog(c.module, c.level, "f.cpp", 1, "fn", "body"), c.expect);
        if (c.label != nullptr) {
            ASSERT_EQ(g_lines.size(), 1u);
            EXPECT_NE(g_lines[0].find(std::string(" ") + c.label + "][f.cpp:1] body\r\n"), std::string::npos)
                << g_lines[0];
        } else {
            EXPECT_TRUE(g_lines.empty());
        }
    }
    // Once the manager is gone, both plain and raw printing return -2.
    ReleaseLogManage();
    EXPECT_EQ(PrintLog(nullptr, LOG_LEVEL_ERR, "f.cpp", 1, "fn", "body"), -2);
    EXPECT_EQ(PrintLogRaw("raw"), -2);
}

TEST_F(LogTest, SourceNameIsLastPathComponent)
{
    // The last '/' is sought first; a backslash separates only when the path has no '/', which is
    // why "x/y\\z.cpp" keeps "y\\z.cpp". A null path shows "Null".
    const std::pair<const char*, const char*> cases[] = {
        {"src/base/a.cpp", "a.cpp"}, {"C:\\dir\\b.cpp", "b.cpp"}, {"plain.cpp", "plain.cpp"},
        {nullptr, "Null"},           {"x\\y/z.cpp", "z.cpp"},     {"x/y\\z.cpp", "y\\z.cpp"},
    };
    for (const auto& [path, shown] : cases) {
        g_lines.clear();
        ASSERT_EQ(PrintLog(nullptr, LOG_LEVEL_INFO, path, 9, "fn", "x"), 0);
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_NE(g_lines[0].find(std::string("][") + shown + ":9] x\r\n"), std::string::npos) << g_lines[0];
    }
}

TEST_F(LogTest, LongLinesAreCutTo1021CharactersPlusCrLf)
{
    // A 1024-byte buffer yields at most 1021 visible characters plus CR LF, 1023 in all; the body
    // alone overflows it.
    const std::string body(2000, 'x');
    ASSERT_EQ(PR_ERR("%s", body.c_str()), 0);
    ASSERT_EQ(g_lines.size(), 1u);
    ASSERT_EQ(g_lines[0].size(), 1023u);
    EXPECT_EQ(g_lines[0].substr(1021), "\r\n");
    EXPECT_EQ(g_lines[0][1020], 'x');

    // A label that fills the whole buffer leaves no room for the body.
    const std::string module(1500, 'm');
    ASSERT_EQ(AddModuleLevel(module.c_str(), LOG_LEVEL_DEBUG), 0);
    ASSERT_EQ(PrintLog(module.c_str(), LOG_LEVEL_ERR, "f.cpp", 1, "fn", "%s", body.c_str()), 0);
    ASSERT_EQ(g_lines.size(), 2u);
    ASSERT_EQ(g_lines[1].size(), 1023u);
    EXPECT_EQ(g_lines[1].substr(1021), "\r\n");

    // The same rule scales: a 64-byte buffer gives 61 characters plus CR LF, 63 in all.
    recreate(64);
    ASSERT_EQ(PR_ERR("%s", body.c_str()), 0);
    ASSERT_EQ(g_lines.back().size(), 63u);
    EXPECT_EQ(g_lines.back().substr(61), "\r\n");

    // A 3-byte buffer leaves room for the CR LF alone.
    recreate(3);
    ASSERT_EQ(PR_ERR("short"), 0);
    EXPECT_EQ(g_lines.back(), "\r\n");
}

// Lines right at the cut: a line of n visible characters comes out as its
// first min(n, 1021) characters plus CR LF, in both stamp modes.
TEST_F(LogTest, LinesAtTheCutKeepAtMost1021Characters)
{
    // Marks the end of the prefix; the body starts right after it.
    const std::string tail = "][f.cpp:1] ";
    // The prefix of a line printed now (the millisecond stamp varies in length).
    const auto prefix_now = [&tail]() -> std::string {
        g_lines.clear();
        EXPECT_EQ(PrintLog(nullptr, LOG_LEVEL_ERR, "f.cpp", 1, "fn", "p"), 0);
        const std::string& l = g_lines.at(0);
        return l.substr(0, l.find(tail) + tail.size());
    };
    const struct Case {
        BOOL_T ms;
        size_t visible;
    } cases[] = {{FALSE, 1020}, {FALSE, 1021}, {FALSE, 1022}, {FALSE, 1023}, {TRUE, 1021}, {TRUE, 1022}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ms ? "ms stamp, " : "second stamp, ") + std::to_string(c.visible));
        ASSERT_EQ(SetLogManagemtime(c.ms), 0);
        bool checked = false;
        // Retried in the rare case that the stamp's length changed in between.
        for (int attempt = 0; attempt < 10 && !checked; ++attempt) {
            const size_t prefix = prefix_now().size();
            ASSERT_LT(prefix, c.visible);
            // The body is sized so prefix plus body is exactly c.visible characters.
            std::string body(c.visible - prefix, 'b');
            body.back() = 'E'; // the last character shows whether the line was cut
            g_lines.clear();
            ASSERT_EQ(PrintLog(nullptr, LOG_LEVEL_ERR, "f.cpp", 1, "fn", "%s", body.c_str()), 0);
            ASSERT_EQ(g_lines.size(), 1u);
            const std::string& out = g_lines[0];
            // The check only holds if the real line's prefix had the probe's length; otherwise the
            // attempt is repeated.
            if (out.find(tail) + tail.size() == prefix) {
                const std::string whole = out.substr(0, prefix) + body;
                // For visible 1023 the result is the first 1021 characters plus CR LF, so the 'E'
                // is cut; for 1020 the whole line and its 'E' remain.
                EXPECT_EQ(out, whole.substr(0, std::min<size_t>(c.visible, 1021)) + "\r\n");
                checked = true;
            }
        }
        ASSERT_TRUE(checked);
    }
}

TEST_F(LogTest, EmptyOrMissingFormatFails)
{
    // A format that expands to nothing fails with -1003, as a null format does, and prints
    // nothing.
    EXPECT_EQ(PrintLog(nullptr, LOG_LEVEL_ERR, "f.cpp", 1, "fn", "%s", ""), -1003);
    va_list none{}; // a struct on some ABIs, never read without a format
    EXPECT_EQ(PrintLogV(nullptr, LOG_LEVEL_ERR, "f.cpp", 1, "fn", nullptr, none), -1003);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(LogTest, RawLinesHaveTheLineFormPassEveryLevelAndReachEveryTerm)
{
    ReleaseLogManage();
    // Err level with term_a as the first term; term_b is added under a name of its own as a second
    // term.
    ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, term_a), 0);
    ASSERT_EQ(AddOutputTerm("mqttRLog", term_b), 0);

    ASSERT_EQ(PR_ERR("line"), 0);
    // A line below the global level returns -1002 and reaches no term.
    ASSERT_EQ(PR_INFO("filtered"), -1002);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].first, "a");

    // Newest term first; an Info line printed under the Err level; the
    // text's own line end gives way to the CR LF.
    g_calls.clear();
    const int line = __LINE__ + 1;
    // Raw lines bypass the Err level, and the trailing "\n" is dropped before CR LF is added.
    ASSERT_EQ(PR_RAW_INFO("raw %d\n", 1), 0);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].first, "b");
    EXPECT_EQ(g_calls[1].first, "a");
    const std::regex form("^\\[11-06 08:49:3[7-9]-- RAVU Info\\]\\[log_test\\.cpp:" + std::to_string(line) +
                          "\\] raw 1\r\n$");
    for (const auto& [term, text] : g_calls) {
        EXPECT_TRUE(std::regex_match(text, form)) << term << ": " << text;
    }

    // A raw line of no level of its own is a notice.
    DelOutputTerm("mqttRLog");
    // Deleting a name that was never added is tried too; the next line shows only term_a remains.
    DelOutputTerm("absent");
    g_calls.clear();
    ASSERT_EQ(PrintLogRaw("again"), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].first, "a");
    EXPECT_NE(g_calls[0].second.find(" RAVU Notice][log_test.cpp:"), std::string::npos) << g_calls[0].second;
    // Raw lines pass every level, yet a level outside 0..5 is still -2 and an empty text still
    // -1003.
    EXPECT_EQ(PrintLogRawAt(nullptr, 6, "f.cpp", 1, "x"), -2);
    EXPECT_EQ(PrintLogRawAt(nullptr, LOG_LEVEL_ERR, "f.cpp", 1, "%s", ""), -1003);
}

// Every line ends in exactly one CR LF: line ends a text brings at its end
// go, for plain and raw lines alike.
TEST_F(LogTest, TheTextsOwnLineEndsGiveWayToOneCrLf)
{
    // Every trailing CR and LF goes, in any mix, but a trailing space stays; a text of only "\n"
    // leaves an empty body.
    const std::pair<const char*, const char*> cases[] = {
        {"a\n", "a"}, {"a\r\n", "a"}, {"a \r\n", "a "}, {"a\n\n\r\n", "a"},
        {"a\r", "a"}, {"\n", ""},     {"a", "a"},
    };
    for (const auto& [text, shown] : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        g_lines.clear();
        ASSERT_EQ(PrintLog(nullptr, LOG_LEVEL_ERR, "f.cpp", 1, "fn", "%s", text), 0);
        ASSERT_EQ(PrintLogRawAt(nullptr, LOG_LEVEL_ERR, "f.cpp", 1, "%s", text), 0);
        ASSERT_EQ(g_lines.size(), 2u);
        for (const std::string& l : g_lines) {
            const size_t at = l.find("][f.cpp:1] ");
            ASSERT_NE(at, std::string::npos) << l;
            // 11 is the length of "][f.cpp:1] ", so the substring is the body and its line end.
            EXPECT_EQ(l.substr(at + 11), std::string(shown) + "\r\n");
        }
    }
}

// The platform layer lies below the manager: its lines are error lines of
// the manager while it exists, and go to standard error when it does not.
TEST_F(LogTest, PlatformLinesBecomeErrorLinesWhileTheManagerExists)
{
    const int line = __LINE__ + 1;
    // The platform macro reports its own call line, captured just above.
    PLAT_ERR("emulator says %d", 5);
    ASSERT_EQ(g_lines.size(), 1u);
    const std::regex form("^\\[11-06 08:49:3[7-9]-- RAVU Err\\]\\[log_test\\.cpp:" + std::to_string(line) +
                          "\\] emulator says 5\r\n$");
    EXPECT_TRUE(std::regex_match(g_lines[0], form)) << g_lines[0];

    ReleaseLogManage();
    g_lines.clear();
    testing::internal::CaptureStderr();
    // Without a manager the text goes to standard error with only "\n" added and no prefix.
    PLAT_ERR("after the manager %d", 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "after the manager 6\n");
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(LogTest, UserOutputIsOneTermWithTheLatestFunctionAndTheUserFile)
{
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // The user file is accepted before any user function is set, and the next line still lands in
    // it.
    ASSERT_EQ(SetLogManageFile(f), 0);
    ASSERT_EQ(PR_WARN("to file"), 0);
    std::fflush(f);
    std::rewind(f);
    char buf[256] = {};
    ASSERT_NE(std::fgets(buf, sizeof(buf), f), nullptr);
    EXPECT_NE(std::string(buf).find("RAVU Warn][log_test.cpp:"), std::string::npos) << buf;

    // A second SetlogFile replaces the first function: only term_b is called, and with the user
    // file.
    ASSERT_EQ(SetlogFile(term_a), 0);
    ASSERT_EQ(SetlogFile(term_b), 0);
    ASSERT_EQ(PR_WARN("once"), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].first, "b");
    EXPECT_EQ(g_files[0], f);
    EXPECT_EQ(g_lines.size(), 2u); // def_output got both lines
    std::fclose(f);
}

// An output that logs again must not deadlock on the manager's mutex.
OPERATE_RET g_nested_line = 0;
OPERATE_RET g_nested_raw = 0;
// An output that logs again, while the manager's call that invoked it is still running.
void logging_term(const char* s, FILE*)
{
    g_lines.emplace_back(s);
    g_nested_line = PR_ERR("from inside");
    g_nested_raw = PrintLogRaw("from inside");
}

TEST_F(LogTest, NestedCallFromAnOutputIsRefused)
{
    // Adding under the default term's name replaces capture instead of adding a term: only
    // logging_term's push lands in g_lines.
    ASSERT_EQ(AddOutputTerm("def_output", logging_term), 0);
    ASSERT_EQ(PR_ERR("outer"), 0);
    // The nested calls are refused with the filtered code -1002 rather than waiting on the mutex.
    EXPECT_EQ(g_nested_line, -1002);
    EXPECT_EQ(g_nested_raw, -1002);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("outer"), std::string::npos);
    ASSERT_EQ(PrintLogRaw("raw outer"), 0);
    EXPECT_EQ(g_nested_line, -1002);
    EXPECT_EQ(PR_ERR("next"), 0); // the guard is released after each call
}

TEST_F(LogTest, ManagerAndModuleOperations)
{
    LOG_LEVEL level = -1;
    // A second create only changes the level.
    ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_ERR, 16, term_a), 0);
    ASSERT_EQ(GetLogManageAttr(&level), 0);
    EXPECT_EQ(level, LOG_LEVEL_ERR);
    ASSERT_EQ(PR_ERR("%s", std::string(100, 'y').c_str()), 0);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_GT(g_lines[0].size(), 100u);
    EXPECT_TRUE(g_calls.empty());

    // Bad arguments to create, the level calls and AddOutputTerm each return -2.
    EXPECT_EQ(CreateLogManageAndInit(6, 1024, capture), -2);
    EXPECT_EQ(CreateLogManageAndInit(LOG_LEVEL_ERR, 0, capture), -2);
    EXPECT_EQ(CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, nullptr), -2);
    EXPECT_EQ(SetLogManageAttr(6), -2);
    EXPECT_EQ(SetLogManageAttr(-1), -2);
    EXPECT_EQ(GetLogManageAttr(nullptr), -2);
    EXPECT_EQ(AddOutputTerm(nullptr, capture), -2);

    EXPECT_EQ(AddModuleLevel(nullptr, 3), -2);
    EXPECT_EQ(AddModuleLevel("m", 6), -2);
    // Module calls on an unregistered name return -114.
    EXPECT_EQ(SetModuleLevel("m", 3), -114);
    EXPECT_EQ(GetModuleLevel("m", &level), -114);
    ASSERT_EQ(AddModuleLevel("m", 3), 0);
    ASSERT_EQ(AddModuleLevel("m", 1), 0); // update, not a second record
    ASSERT_EQ(GetModuleLevel("m", &level), 0);
    EXPECT_EQ(level, 1);
    ASSERT_EQ(SetModuleLevel("m", 9), 0); // no range check on set
    ASSERT_EQ(GetModuleLevel("m", &level), 0);
    EXPECT_EQ(level, 9);
    // The module's level 9 lets Trace through although the global level is Err.
    EXPECT_EQ(PrintLog("m", LOG_LEVEL_TRACE, "f.cpp", 1, "fn", "passes"), 0);
    EXPECT_EQ(DeleteModuleLevel("m"), 0);
    EXPECT_EQ(DeleteModuleLevel("m"), -114);
    // With the module deleted, the global Err level applies again and Trace is dropped.
    EXPECT_EQ(PrintLog("m", LOG_LEVEL_TRACE, "f.cpp", 1, "fn", "global again"), -1002);

    // After release every manager and module call returns -2.
    ReleaseLogManage();
    EXPECT_EQ(SetLogManageAttr(3), -2);
    EXPECT_EQ(GetLogManageAttr(&level), -2);
    EXPECT_EQ(SetLogManageFile(nullptr), -2);
    EXPECT_EQ(SetLogManagemtime(TRUE), -2);
    EXPECT_EQ(SetlogFile(capture), -2);
    EXPECT_EQ(AddModuleLevel("m", 3), -2);
    EXPECT_EQ(GetModuleLevel("m", &level), -2);
}

// Lines from many threads come out whole and in each thread's order, while
// levels change under them.
TEST(LogConcurrency, EightThreadsNeverInterleave)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 10000;
    ReleaseLogManage();
    ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, capture), 0);
    g_lines.clear();
    // Reserved ahead so growth of the vector does not slow the threads while they log.
    g_lines.reserve(kThreads * kLines);
    const std::string payload(200, 'p');

    std::atomic<bool> done{false};
    // Toggles the global level and re-registers a module while the threads print; Err lines pass
    // under both levels, Trace lines only sometimes.
    std::thread changer([&] {
        for (int i = 0; !done.load(); ++i) {
            SetLogManageAttr(i % 2 ? LOG_LEVEL_TRACE : LOG_LEVEL_ERR);
            AddModuleLevel("other", i % 6);
            DeleteModuleLevel("other");
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < kLines; ++i) {
                PR_ERR("T%d #%05d %s", t, i, payload.c_str());
                PR_TRACE("filtered or not %d", i);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    done = true;
    changer.join();
    ReleaseLogManage();

    // Index of the next expected line per thread; a gap or swap would fail the ASSERT_EQ below.
    std::vector<int> next(kThreads, 0);
    size_t errs = 0;
    for (const auto& l : g_lines) {
        // Trace lines are skipped because whether they appear depends on the changer's timing.
        if (l.find("filtered or not") != std::string::npos) {
            continue;
        }
        ++errs;
        const size_t at = l.find("] T");
        ASSERT_NE(at, std::string::npos) << l;
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(l.c_str() + at, "] T%d #%d ", &t, &i), 2) << l;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        ASSERT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t;
        ++next[static_cast<size_t>(t)];
        char want[32];
        std::snprintf(want, sizeof(want), "] T%d #%05d ", t, i);
        ASSERT_EQ(l.substr(at), std::string(want) + payload + "\r\n");
        // The only '\n' is the final one, so no other line was spliced into this one.
        ASSERT_EQ(l.find('\n'), l.size() - 1) << l;
        // The 9 characters before the first ']' are the Err label, so the prefix itself was not
        // broken up.
        ASSERT_EQ(l.find(" RAVU Err][log_test.cpp:"), l.find(']') - 9) << l;
    }
    // All 80000 Err lines arrived, none lost.
    EXPECT_EQ(errs, static_cast<size_t>(kThreads * kLines));
}

} // namespace

} // namespace log_test
