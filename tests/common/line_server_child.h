// A tool kept running as a child that answers each line written to its stdin
// with one line on its stdout: a test that asks it many times pays for its
// start once. The child is started at the first question, again after it
// died, and ends with the object (stdin closed, then killed if stuck).
#pragma once

#include "common/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ravu_test
{

class LineServerChild
{
public:
    // argv[0] is the program's path.
    explicit LineServerChild(std::vector<std::string> argv) : argv_(std::move(argv)) {}
    ~LineServerChild() { stop(); }
    LineServerChild(const LineServerChild&) = delete;
    LineServerChild& operator=(const LineServerChild&) = delete;

    // The answer to one line (without its newline); false when the child
    // could not be started, died, or gave no whole line within the time.
    bool ask(const std::string& line, std::string* answer,
             std::chrono::seconds timeout = std::chrono::seconds(300))
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (pid_ <= 0 && !start()) {
            return false;
        }
        const std::string out = line + "\n";
        for (size_t done = 0; done < out.size();) {
            const ssize_t n = write(to_, out.data() + done, out.size() - done);
            if (n <= 0) {
                stop();
                return false;
            }
            done += static_cast<size_t>(n);
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (size_t nl = partial_.find('\n'); nl == std::string::npos; nl = partial_.find('\n')) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{from_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                stop();
                return false;
            }
            char buf[65536];
            const ssize_t n = read(from_, buf, sizeof(buf));
            if (n <= 0) {
                stop();
                return false;
            }
            partial_.append(buf, static_cast<size_t>(n));
        }
        const size_t nl = partial_.find('\n');
        answer->assign(partial_, 0, nl);
        partial_.erase(0, nl + 1);
        return true;
    }

private:
    bool start()
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            return false;
        }
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> args;
        for (std::string& a : argv_) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        partial_.clear();
        if (rc != 0) {
            pid_ = -1;
            stop();
            return false;
        }
        return true;
    }

    void stop()
    {
        if (to_ >= 0) {
            close(to_);
            to_ = -1;
        }
        if (pid_ > 0) {
            reap_within(pid_, std::chrono::seconds(3)); // stdin closed ends it
            pid_ = -1;
        }
        if (from_ >= 0) {
            close(from_);
            from_ = -1;
        }
    }

    std::vector<std::string> argv_;
    std::mutex mutex_;
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string partial_;
};

} // namespace ravu_test
