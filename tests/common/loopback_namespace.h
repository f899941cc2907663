// Re-running tests of this very binary as another process: inside a network
// namespace of its own with only the loopback interface up, where a test may
// take fixed ports (443, 80) without touching the host, or through any
// command prefix (a namespace of a topology).
#pragma once

#include "common/need.h"
#include "common/subprocess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ravu_test
{

// The path of the running test binary.
inline std::string self_exe()
{
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    self.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return self;
}

// The shell command that runs the tests matching filter of this binary with
// env ("NAME=value ...") set.
inline std::string self_command(const std::string& filter, const std::string& env)
{
    return "env " + env + " " + program_command(self_exe()) + " --gtest_filter='" + filter + "'";
}

// The exit status given to a re-run of tests of this binary that skipped
// its test or ran none: it counts as a failure, never as passed.
constexpr int kChildSkipped = 77;

// Runs cmd, a re-run of tests of this binary (perhaps behind a prefix such as
// "ip netns exec ns"), with stderr in its output; *rc is its exit status, or
// kChildSkipped when it passed without running its test.
inline std::string run_child(const std::string& cmd, int* rc)
{
    std::string out = run_command(cmd + " 2>&1", rc);
    if (*rc == 0 &&
        (out.find("[  SKIPPED ]") != std::string::npos || out.find("Running 0 tests") != std::string::npos)) {
        *rc = kChildSkipped;
        out += "\nthe re-run child skipped its test or ran none: it did not test anything\n";
    }
    return out;
}

class LoopbackNamespace
{
public:
    // Set in the re-run child.
    static constexpr const char* kInsideEnv = "RAVU_LOOPBACK_NS";

    static bool inside() { return std::getenv(kInsideEnv) != nullptr; }

    // Runs the tests matching filter in a private network namespace with lo up;
    // their exit status (see run_child), with their output in out. Without
    // namespaces here the test fails (or skips when allowed; 0 then).
    static int run_self(const std::string& filter, const std::string& env, std::string* out)
    {
        bool skipped = false;
        if (!need("netns", &skipped)) {
            *out = missing_line("netns");
            return skipped ? 0 : 1;
        }
        int rc = -1;
        const std::string inner =
            "ip link set lo up && exec " + self_command(filter, std::string(kInsideEnv) + "=1 " + env);
        *out = run_child("unshare --net /bin/sh -c \"" + inner + "\"", &rc);
        return rc;
    }

    // Runs this program again with its arguments in a private namespace (a
    // benchmark's main); 0 when it succeeded there.
    // The arguments reach it as they are: no shell reads them (a benchmark
    // filter "A|B" is no pipe).
    static int run_program(int argc, char** argv)
    {
        std::vector<std::string> args = {"unshare",
                                         "--net",
                                         "/bin/sh",
                                         "-c",
                                         "ip link set lo up && exec \"$@\"",
                                         "sh",
                                         "env",
                                         std::string(kInsideEnv) + "=1",
                                         self_exe()};
        args.insert(args.end(), argv + 1, argv + argc);
        std::vector<char*> cargs;
        for (std::string& a : args) {
            cargs.push_back(a.data());
        }
        cargs.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            execvp(cargs[0], cargs.data());
            _exit(127);
        }
        int status = 0;
        while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }

    // Runs the running test in a private namespace; its exit status, the end
    // of its output printed on failure.
    static int run_current_test()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string out;
        const int rc = run_self(std::string(info->test_suite_name()) + "." + info->name(), "", &out);
        if (rc != 0) {
            std::fprintf(stderr, "%s\n", out.substr(out.size() > 20000 ? out.size() - 20000 : 0).c_str());
        }
        return rc;
    }
};

} // namespace ravu_test
