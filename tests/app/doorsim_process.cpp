/*
 * Runs the Python door-station simulator as a child process, with pipes on its standard input and
 * output, and splits its output into lines kept in lines_. Start waits for its READY line, and
 * Command writes one line and waits for the OK or ERR reply. Next and Command both go through
 * Take, which marks each line it returns in taken_ so that no line is returned twice. The
 * destructor closes the input first so that the simulator ends, then reaps it.
 */
#include "doorsim_process.h"

#include "common/subprocess.h"
#include "platform/mono_clock.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

DoorSimProcess::~DoorSimProcess()
{
    if (in_ >= 0) {
        close(in_); // end of input ends the simulator
    }
    if (pid_ > 0) {
        ravu_test::reap_within(pid_, std::chrono::seconds(3));
    }
    if (out_ >= 0) {
        close(out_);
    }
}

bool DoorSimProcess::Start(const std::string& link_path, const std::vector<std::string>& options)
{
    int to_child[2];
    int from_child[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies onto standard
    // input and output do not carry the flag.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], STDOUT_FILENO);
    const std::string script = std::string(RAVU_SOURCE_DIR) + "/tools/doorsim/doorsim.py";
    std::vector<std::string> args = {RAVU_PYTHON, script, "--link", link_path, "--first-timeout", "10"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, RAVU_PYTHON, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends, so each pipe reports end of file once the other side
    // closes.
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    // On a failed spawn, in_ and out_ are still stored, so the destructor closes them.
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    return Next("READY", 10000).size() > 0;
}

int DoorSimProcess::Wait(int timeout_ms)
{
    const uint64_t deadline = plat_monotonic_ms() + static_cast<uint64_t>(timeout_ms);
    while (pid_ > 0) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (plat_monotonic_ms() > deadline) {
            return -1;
        }
        // Reading between checks keeps the child from blocking on a full output pipe.
        ReadLine(10); // keeps its output flowing
    }
    return -1;
}

bool DoorSimProcess::ReadLine(int timeout_ms)
{
    const uint64_t deadline = plat_monotonic_ms() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
        const size_t nl = partial_.find('\n');
        if (nl != std::string::npos) {
            lines_.push_back(partial_.substr(0, nl));
            taken_.push_back(false);
            partial_.erase(0, nl + 1);
            return true;
        }
        const uint64_t now = plat_monotonic_ms();
        if (now >= deadline || out_ < 0) {
            return false;
        }
        struct pollfd p {
            out_, POLLIN, 0
        };
        // A poll that times out or is interrupted loops back to the deadline check.
        if (poll(&p, 1, static_cast<int>(deadline - now)) <= 0) {
            continue;
        }
        char buf[1024];
        const ssize_t n = read(out_, buf, sizeof(buf));
        // Zero means the simulator closed its output; bytes left in partial_ without a newline are
        // never returned as a line.
        if (n <= 0) {
            return false;
        }
        partial_.append(buf, static_cast<size_t>(n));
    }
}

std::string DoorSimProcess::Take(const std::vector<std::string>& prefixes, int timeout_ms)
{
    const uint64_t deadline = plat_monotonic_ms() + static_cast<uint64_t>(timeout_ms);
    size_t i = 0;
    for (;;) {
        // i carries over between rounds, so after each read only the newly added lines are
        // scanned. For example, with "RX a" then "OK" stored, the prefixes OK and ERR skip the
        // first line and return the second.
        for (; i < lines_.size(); ++i) {
            for (const std::string& prefix : prefixes) {
                if (!taken_[i] && lines_[i].compare(0, prefix.size(), prefix) == 0) {
                    taken_[i] = true;
                    return lines_[i];
                }
            }
        }
        const uint64_t now = plat_monotonic_ms();
        if (now >= deadline || !ReadLine(static_cast<int>(deadline - now))) {
            return "";
        }
    }
}

std::string DoorSimProcess::Next(const std::string& prefix, int timeout_ms)
{
    return Take({prefix}, timeout_ms);
}

std::string DoorSimProcess::Command(const std::string& line, int timeout_ms)
{
    const std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return "";
    }
    return Take({"OK", "ERR"}, timeout_ms);
}
