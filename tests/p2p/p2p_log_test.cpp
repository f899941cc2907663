/*
 * Tests the p2p error texts and the logger: ravu_p2p_strerror on known codes, unknown codes and
 * short buffers, then the logger's level filter, quiet switch, file output and lock callback, its
 * colouring of standard error only on a terminal, and the shortening of source paths. The P2pLog
 * fixture installs a lock callback that records each lock and unlock as a letter in calls_. Its
 * TearDown puts every logger setting back so that no test leaks its level, file or quiet flag into
 * the next. StderrTo and ReadUntil let a test capture standard error through a regular file or a
 * pseudo-terminal.
 */
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"

#include "p2p_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

namespace
{

// One strerror check: the code to format, the buffer size passed, and the text expected in the
// buffer.
struct StrerrorCase {
    uint32_t code;
    size_t size;
    const char* expected;
};

TEST(P2pStrerror, TextsOfTableUnknownAndTruncated)
{
    // Known codes give their text and symbolic name, and codes absent from the table give the
    // generic unknown form. A short size truncates to size-1 characters: size 10 keeps the 9
    // characters "Invalid o", and size 1 leaves only the terminator.
    const StrerrorCase cases[] = {
        {0, 80, "Success"},
        {10120, 80, "Invalid or unsupported TURN transport (RAVU_P2P_ETURNINTP)"},
        {10001, 80, "Invalid STUN message (RAVU_P2P_EINSTUNMSG)"},
        {10093, 120,
         "Controlled timed-out waiting for  Controlling  to send nominated check (RAVU_P2P_EICENOMTIMEOUT)"},
        {10005, 80, "Unknown ravu p2p error 10005"},
        {1019, 80, "Unknown ravu p2p error 1019"},
        {10120, 10, "Invalid o"},
        {0, 1, ""},
    };
    for (const StrerrorCase& c : cases) {
        // Four spare '#' bytes past the size let the check below catch any write beyond the given
        // length.
        std::string buf(c.size + 4, '#');
        ravu_p2p_strerror(c.code, buf.data(), c.size);
        EXPECT_STREQ(buf.c_str(), c.expected) << "code " << c.code << " size " << c.size;
        // buf[c.size] is the first byte outside the buffer handed over, so it must still hold the
        // fill character.
        EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer for code " << c.code;
    }
    char untouched[4] = {'x', 'y', 'z', '\0'};
    // A size of zero must leave the buffer untouched, not even writing a terminator.
    ravu_p2p_strerror(10001, untouched, 0);
    EXPECT_STREQ(untouched, "xyz");
    ravu_p2p_strerror(10001, nullptr, 80); // must not crash
}

class P2pLog : public ::testing::Test
{
protected:
    // Lock callback whose udata is the fixture; it appends L for a lock and U for an unlock, so
    // the order of calls can be compared as a string.
    static void lock_cb(void* udata, int lock)
    {
        auto* self = static_cast<P2pLog*>(udata);
        self->calls_ += lock != 0 ? "L" : "U";
    }

    // Routes the logger's lock calls into this fixture's calls_ record; udata is set before the
    // callback that reads it.
    void SetUp() override
    {
        ravu_p2p_log_set_udata(this);
        ravu_p2p_log_set_lock(lock_cb);
    }

    // Clears the callback and its udata before the fixture goes away, and resets level, file and
    // quiet flag so the next test starts at trace level with no file and output on.
    void TearDown() override
    {
        ravu_p2p_log_set_lock(nullptr);
        ravu_p2p_log_set_udata(nullptr);
        ravu_p2p_log_set_fp(nullptr);
        ravu_p2p_log_set_level(RAVU_P2P_LOG_TRACE);
        ravu_p2p_log_set_quiet(0);
    }

    // Letters appended by lock_cb, one per lock or unlock.
    std::string calls_;
};

TEST_F(P2pLog, LevelFilterQuietFileAndLock)
{
    p2ptest::TempDir dir;
    const std::string path = dir.file("p2p.log");
    FILE* fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);

    // The return value is the new quiet state reduced to 0 or 1: 7 gives 1 here and 0 gives 0 at
    // the end.
    EXPECT_EQ(ravu_p2p_log_set_quiet(7), 1);
    ravu_p2p_log_set_level(RAVU_P2P_LOG_INFO);

    // Below the level: nothing written and the lock is not taken.
    ravu_p2p_log_debug("hidden %d\n", 1);
    EXPECT_EQ(calls_, "");

    // Quiet and no file: nothing written, yet the lock is taken and released.
    ravu_p2p_log_info("quiet %d\n", 2);
    EXPECT_EQ(calls_, "LU");

    // With a file set, the message goes to it even while quiet, and the lock is again taken once
    // and released once, giving LULU.
    ravu_p2p_log_set_fp(fp);
    ravu_p2p_log_warn("to file %s %d\n", "abc", 3);
    EXPECT_EQ(calls_, "LULU");
    // The file is closed before it is read so that buffered text is flushed, and set_fp(nullptr)
    // follows so the logger keeps no pointer to the closed stream.
    fclose(fp);
    ravu_p2p_log_set_fp(nullptr);

    const std::string text = ravu_test::read_file(path);
    // Expected line: a bracketed stamp of digit pairs with the time, the level name, the source
    // path ending in this file with its line number, then the formatted message.
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(R"(\[\d\d-\d\d \d\d:\d\d:\d\d-- P2P Warn\]\[\S*p2p_log_test\.cpp:\d+\] to file abc 3\n)")))
        << text;
    EXPECT_EQ(ravu_p2p_log_set_quiet(0), 0);
}

// Standard error pointed at fd while it lives, put back at the end.
class StderrTo
{
public:
    // Duplicates the current standard error so it can be restored, and flushes stderr so text
    // written before the switch still goes to the old target.
    explicit StderrTo(int fd) : saved_(dup(STDERR_FILENO))
    {
        fflush(stderr);
        dup2(fd, STDERR_FILENO);
    }
    ~StderrTo()
    {
        // Flushes text written during the redirection into fd before putting the saved descriptor
        // back, then closes the copy.
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    StderrTo(const StderrTo&) = delete;
    StderrTo& operator=(const StderrTo&) = delete;

private:
    // Duplicate of the standard error descriptor as it was at construction.
    int saved_;
};

// What the terminal side shows of a pseudo-terminal until want appears or the
// deadline passes.
std::string ReadUntil(int master, const std::string& want)
{
    // Polls in one-second steps for at most sixty seconds, stops early when the text is found or
    // read reports end or error, and returns whatever arrived in either case.
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 1000) == 1) {
            char buf[512];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
    }
    return got;
}

TEST_F(P2pLog, StandardErrorIsColouredOnlyOnATerminal)
{
    ravu_p2p_log_set_level(RAVU_P2P_LOG_TRACE);
    p2ptest::TempDir dir;
    const std::string path = dir.file("stderr.log");
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        {
            // The inner scope ends the redirection before fd is closed and before the file is
            // read.
            StderrTo redirected(fd);
            ravu_p2p_log_error("to a file %d\n", 1);
        }
        close(fd);
    }
    const std::string text = ravu_test::read_file(path);
    // Written to a regular file, the level name appears plain, with no colour escape sequence.
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(R"(\[\d\d-\d\d \d\d:\d\d:\d\d-- P2P Err\]\[\S*p2p_log_test\.cpp:\d+\] to a file 1\n)")))
        << text;

    // A pseudo-terminal pair: the slave end is a terminal for the logger, and what it writes is
    // read back from the master.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0) << "no pseudo-terminal available";
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    {
        StderrTo redirected(slave);
        ravu_p2p_log_error("to a terminal %d\n", 2);
    }
    // Read from the master while the slave is still open.
    const std::string shown = ReadUntil(master, "to a terminal 2");
    close(slave);
    close(master);
    // On a terminal the level name is preceded by a colour escape sequence.
    EXPECT_NE(shown.find("\x1b[31mErr"), std::string::npos) << shown;
    EXPECT_NE(shown.find("to a terminal 2"), std::string::npos) << shown;
}

TEST(P2pLogFile, ShortFileStartsAtSrcFolder)
{
    // Paths are cut at a src directory component. A name merely ending in src, as in mysrc, does
    // not count, and a path already starting at src comes back whole.
    EXPECT_STREQ(ravu_p2p_log_short_file("/work/x/src/p2p/util/msg_queue.cpp"), "src/p2p/util/msg_queue.cpp");
    EXPECT_STREQ(ravu_p2p_log_short_file("/a/mysrc/b.cpp"), "/a/mysrc/b.cpp");
    EXPECT_STREQ(ravu_p2p_log_short_file("src/a.c"), "src/a.c");
}

} // namespace
