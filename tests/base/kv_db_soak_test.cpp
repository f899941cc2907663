// SIGKILL soak: a child process changes the store without pause and is killed at
// a random moment, 100 times. Each new child first reports what it finds: every
// key must hold the last value acknowledged to the parent, or the value of the
// change that was under way when the child died.
#include "base/kv/kv_db.h"
#include "kv_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace kv_db_soak_test
{

using namespace kvtest;

namespace
{

constexpr int kRounds = 100;
constexpr int kKeys = 6;
constexpr const char* kAbsent = "<absent>";

std::string key_name(int i)
{
    return "soak" + std::to_string(i);
}

// The child process of one round, forked from the soak (a fresh exec of the
// sanitized binary costs a quarter of a second per round, and the parent
// holds no store state to inherit): reports what it finds, then changes the
// store until it is killed. Never returns.
[[noreturn]] void soak_child(int fd, unsigned seed, bool check_only)
{
    if (open_store() != 0) {
        dprintf(fd, "E open\n");
        _exit(2);
    }
    for (int k = 0; k < kKeys; ++k) {
        OPERATE_RET rc = 0;
        const std::string v = read_str(key_name(k), &rc);
        dprintf(fd, "S %s %s\n", key_name(k).c_str(), rc == 0 ? v.c_str() : rc == -3 ? kAbsent : "<error>");
    }
    dprintf(fd, "R\n");
    if (check_only) {
        simplekv_deinit();
        _exit(0);
    }
    std::mt19937 rng(seed);
    for (unsigned i = 0;; ++i) {
        const std::string key = key_name(static_cast<int>(rng() % kKeys));
        if (rng() % 7 == 0) {
            dprintf(fd, "W %s %s\n", key.c_str(), kAbsent);
            dprintf(fd, simplekv_delete(key.c_str()) == 0 ? "A\n" : "F\n");
        } else {
            const std::string value = "s" + std::to_string(seed) + "-" + std::to_string(i) + "-" +
                                      std::string(rng() % 150, static_cast<char>('a' + rng() % 26));
            dprintf(fd, "W %s %s\n", key.c_str(), value.c_str());
            dprintf(fd, write_str(key, value) == 0 ? "A\n" : "F\n");
        }
    }
}

class LineReader
{
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // False at end of stream or after 10 s without a line.
    bool next(std::string& line)
    {
        for (;;) {
            const auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return true;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) {
                return false;
            }
            char chunk[4096];
            const ssize_t n = read(fd_, chunk, sizeof(chunk));
            if (n <= 0) {
                return false;
            }
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string buf_;
};

TEST(KvDbSoakSlow, SigkillAtRandomMoments)
{
    TempRoot root(true);
    std::map<std::string, std::string> acked;
    for (int k = 0; k < kKeys; ++k) {
        acked[key_name(k)] = kAbsent;
    }
    std::string inflight_key;
    std::string inflight_value;
    std::mt19937 rng(20240601);
    for (int round = 0; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            const int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            soak_child(fds[1], static_cast<unsigned>(round), round == kRounds);
        }
        close(fds[1]);
        LineReader in(fds[0]);
        std::string line;
        // What the child found at open.
        for (int k = 0; k < kKeys; ++k) {
            ASSERT_TRUE(in.next(line)) << "child gave no state";
            ASSERT_EQ('S', line[0]) << line;
            const auto sp = line.find(' ', 2);
            const std::string key = line.substr(2, sp - 2);
            const std::string value = line.substr(sp + 1);
            if (key == inflight_key) {
                EXPECT_TRUE(value == acked[key] || value == inflight_value) << key << " = " << value;
            } else {
                EXPECT_EQ(acked[key], value) << key;
            }
            acked[key] = value;
        }
        inflight_key.clear();
        ASSERT_TRUE(in.next(line));
        ASSERT_EQ("R", line);
        if (round == kRounds) {
            waitpid(pid, nullptr, 0);
            close(fds[0]);
            break;
        }
        // Let it run for a random number of steps, then kill it mid-flight.
        const unsigned steps = 1 + rng() % 40;
        bool killed = false;
        for (unsigned s = 0; in.next(line); ++s) {
            if (!killed && s >= steps) {
                kill(pid, SIGKILL);
                killed = true;
            }
            if (line[0] == 'W') {
                const auto sp = line.find(' ', 2);
                inflight_key = line.substr(2, sp - 2);
                inflight_value = line.substr(sp + 1);
            } else if (line == "A") {
                acked[inflight_key] = inflight_value;
                inflight_key.clear();
            } else if (line == "F") {
                inflight_key.clear(); // refused: the old value stays
            }
        }
        int status = 0;
        waitpid(pid, &status, 0);
        close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;
        if (HasFailure()) {
            return;
        }
    }
    // The independent reader agrees with the last state, and the file is sound.
    EXPECT_TRUE(file_sound(root.path(KV_DB_FILE_NAME)));
    const PyDump d = py_dump(root.dir());
    ASSERT_TRUE(d.ok);
    std::map<std::string, std::string> seen;
    for (const PyRec& r : d.recs) {
        if (r.valid != 0) {
            seen[r.key] = r.value;
        }
    }
    for (const auto& [key, value] : acked) {
        if (value == kAbsent) {
            EXPECT_EQ(0u, seen.count(key)) << key;
        } else {
            EXPECT_EQ(value, seen[key]) << key;
        }
    }
}

} // namespace

} // namespace kv_db_soak_test
