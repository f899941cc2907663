// Running other programs from tests: a shell command whose output is wanted,
// and child processes (peers, tools) that must not outlive the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

// A cross build's test binaries run under an emulator (qemu-user), which
// programs of this build started from a test need as well: the kernel here
// cannot run them itself. Empty on a native build.
#ifndef RAVU_TEST_EMULATOR
#define RAVU_TEST_EMULATOR ""
#endif

namespace ravu_test
{

// The arguments that run a program of this build with args: those before
// (a command prefix such as env), the emulator's, the program, its own.
inline std::vector<std::string> program_argv(const std::string& program,
                                             const std::vector<std::string>& args = {},
                                             std::vector<std::string> before = {})
{
    std::vector<std::string> argv = std::move(before);
    const std::string emulator = RAVU_TEST_EMULATOR;
    size_t at = 0;
    while (at < emulator.size()) {
        const size_t end = std::min(emulator.find(' ', at), emulator.size());
        if (end > at) {
            argv.push_back(emulator.substr(at, end - at));
        }
        at = end + 1;
    }
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The death-test style for GoogleTest: "threadsafe" runs the test binary
// again by execv, which an emulated build's binary cannot be (the kernel has
// no handler for it); there the death tests fork only ("fast").
inline const char* death_test_style()
{
    return std::string(RAVU_TEST_EMULATOR).empty() ? "threadsafe" : "fast";
}

// The shell command that runs a program of this build (no arguments).
inline std::string program_command(const std::string& program)
{
    std::string cmd;
    for (const std::string& arg : program_argv(program)) {
        cmd += (cmd.empty() ? "" : " ") + arg;
    }
    return cmd;
}

// Runs a shell command and returns what it printed on standard output.
// exit_code receives its exit code (-1 when it could not run or was killed).
inline std::string run_command(const std::string& cmd, int* exit_code = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (exit_code != nullptr) {
            *exit_code = -1;
        }
        return out;
    }
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) {
        out.append(buf.data(), n);
    }
    const int status = pclose(p);
    if (exit_code != nullptr) {
        *exit_code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return out;
}

// Gives a child that was asked to end (its input closed, a signal sent)
// grace to do so, kills it after that, and reaps it either way.
inline void reap_within(pid_t pid, std::chrono::milliseconds grace)
{
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A child process, killed (and reaped) when the object goes away. Its output
// goes to out_file when one is given; it reads nothing (stdin is /dev/null).
class Child
{
public:
    Child() = default;
    explicit Child(const std::vector<std::string>& argv, const std::string& out_file = "")
    {
        start(argv, out_file);
    }
    ~Child() { kill(SIGKILL); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool start(const std::vector<std::string>& argv, const std::string& out_file = "")
    {
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (!out_file.empty()) {
            posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
        }
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        return pid_ > 0;
    }
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int sig)
    {
        if (pid_ > 0) {
            ::kill(pid_, sig);
        }
    }
    // Stops the child and returns once it is really stopped: kill() only queues
    // the signal, and a loaded machine may let the child run on for a while.
    void stop()
    {
        if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0) {
            int status = 0;
            waitpid(pid_, &status, WUNTRACED);
        }
    }
    void kill(int sig)
    {
        if (pid_ > 0) {
            // SIGKILL ends a stopped child too; waking it first would let it
            // run on (answer a pending request) before the kill lands.
            ::kill(pid_, sig);
            if (sig != SIGKILL) {
                ::kill(pid_, SIGCONT);
            }
            wait();
        }
    }
    // The exit code, or -1 when it did not exit normally.
    int wait()
    {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) {
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// Runs a command to its end; its exit code (-1 when it could not run).
inline int run(const std::vector<std::string>& argv, const std::string& out_file = "")
{
    Child c;
    if (!c.start(argv, out_file)) {
        return -1;
    }
    return c.wait();
}

} // namespace ravu_test
