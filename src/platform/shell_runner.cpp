/*
 * Runs board programs from argument vectors through posix_spawnp, never through a shell, and
 * records every run or spawn first in a 256-entry history. In the host build, a program not on the
 * allowed list is not started. It gets the output and status scripted for its exact vector, or
 * empty output and 0. execute captures the child's standard output through a pipe and waits for
 * it. spawn_detached leaves a detached thread to reap the child. One mutex guards the history, the
 * answers and the allowed set.
 */
#include "platform/shell_runner.h"
#include "platform/thread_name.h"

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace
{

// Once the history passes this count the oldest entries drop, so the 257th command removes the
// first.
constexpr size_t kHistoryKept = 256;

struct ShellRunner {
    std::mutex lock;
    std::deque<PLAT_ARGV> history;
    // Keyed on the whole vector, so a script for {"ifconfig","eth0"} does not answer
    // {"ifconfig","eth0","up"}.
    std::map<PLAT_ARGV, std::pair<std::string, int>> answers;
    std::set<std::string> allowed; // host build: programs that really run
};

ShellRunner& runner()
{
    static ShellRunner r;
    return r;
}

void record(const PLAT_ARGV& argv)
{
    ShellRunner& r = runner();
    std::lock_guard<std::mutex> guard(r.lock);
    r.history.push_back(argv);
    while (r.history.size() > kHistoryKept) {
        r.history.pop_front();
    }
}

#ifdef RAVU_HOST_BUILD
bool allowed(const PLAT_ARGV& argv)
{
    ShellRunner& r = runner();
    std::lock_guard<std::mutex> guard(r.lock);
    // Only argv[0] is compared, exactly, against the allowed names.
    return r.allowed.count(argv[0]) != 0;
}

int answer(const PLAT_ARGV& argv, std::string* output)
{
    ShellRunner& r = runner();
    std::lock_guard<std::mutex> guard(r.lock);
    const auto it = r.answers.find(argv);
    if (it == r.answers.end()) {
        return 0;
    }
    if (output != nullptr) {
        *output = it->second.first;
    }
    return it->second.second;
}
#endif

int execute(const PLAT_ARGV& argv, std::string* output)
{
    std::vector<char*> args;
    // The final null entry ends the list for posix_spawnp; the pointers borrow argv's strings.
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    int pipefd[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of the child. adddup2 then gives the child a copy of the
    // write end as its stdout, which dup2 leaves without the flag.
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end before reading; otherwise read would never see end of file
    // while the parent held the pipe open.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return -1;
    }
    char buf[512];
    for (;;) {
        const ssize_t n = read(pipefd[0], buf, sizeof(buf));
        if (n > 0) {
            if (output != nullptr) {
                output->append(buf, static_cast<size_t>(n));
            }
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A child ended by a signal gives -1, so a result from 0 to 255 is always a real exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int spawn_detached(const PLAT_ARGV& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    // Reaped when it ends, so no zombie stays behind.
    std::thread([pid] {
        plat_thread_name("shell_reap");
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}

} // namespace

int plat_shell_run(const PLAT_ARGV& argv, std::string* output)
{
    if (output != nullptr) {
        output->clear();
    }
    if (argv.empty() || argv[0].empty()) {
        return -1;
    }
    record(argv);
#ifdef RAVU_HOST_BUILD
    if (!allowed(argv)) {
        // With no script for the vector, answer returns 0 and leaves output cleared.
        return answer(argv, output);
    }
#endif
    return execute(argv, output);
}

int plat_shell_spawn(const PLAT_ARGV& argv)
{
    if (argv.empty() || argv[0].empty()) {
        return -1;
    }
    record(argv);
#ifdef RAVU_HOST_BUILD
    if (!allowed(argv)) {
        // Any nonzero scripted status is reported as a failure to start.
        return answer(argv, nullptr) == 0 ? 0 : -1;
    }
#endif
    return spawn_detached(argv);
}

void plat_shell_script(const PLAT_ARGV& argv, const std::string& output, int status)
{
    ShellRunner& r = runner();
    std::lock_guard<std::mutex> guard(r.lock);
    r.answers[argv] = {output, status};
}

std::vector<PLAT_ARGV> plat_shell_history()
{
    ShellRunner& r = runner();
    std::lock_guard<std::mutex> guard(r.lock);
    return {r.history.begin(), r.history.end()};
}

void plat_shell_reset()
{
    ShellRunner& r = runner();
    std::lock_guard<std::mutex> guard(r.lock);
    r.history.clear();
    r.answers.clear();
}

void plat_shell_allow(const std::vector<std::string>& names)
{
    ShellRunner& r = runner();
    std::lock_guard<std::mutex> guard(r.lock);
    r.allowed = {names.begin(), names.end()};
}

std::string plat_shell_text(const PLAT_ARGV& argv)
{
    std::string s;
    for (const std::string& a : argv) {
        // Words are joined without quoting, so an argument holding a space cannot be told apart in
        // the line.
        s += s.empty() ? a : " " + a;
    }
    return s;
}
