// Re-running tests of this very binary as another process: inside a network
// namespace of its own with only the loopback interface up, where a test may
// take fixed ports (443, 80) without touching the host, or through any
// command prefix (a namespace of a topology).
#pragma once

#include "common/subprocess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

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
    return "env " + env + " " + self_exe() + " --gtest_filter='" + filter + "'";
}

class LoopbackNamespace
{
public:
    // Set in the re-run child.
    static constexpr const char* kInsideEnv = "RAVU_LOOPBACK_NS";

    static bool inside() { return std::getenv(kInsideEnv) != nullptr; }

    // Runs the tests matching filter in a private network namespace with lo up;
    // their exit status, with their output in out.
    static int run_self(const std::string& filter, const std::string& env, std::string* out)
    {
        int rc = -1;
        const std::string inner =
            "ip link set lo up && exec " + self_command(filter, std::string(kInsideEnv) + "=1 " + env);
        *out = run_command("unshare --net /bin/sh -c \"" + inner + "\" 2>&1", &rc);
        return rc;
    }

    // Runs this program again, with the same arguments, in a private
    // namespace (a benchmark that takes fixed ports); 0 when it succeeded.
    static int rerun_program(int argc, char** argv)
    {
        std::string cmd = "unshare --net /bin/sh -c 'ip link set lo up && exec env " +
                          std::string(kInsideEnv) + "=1 " + self_exe();
        for (int i = 1; i < argc; ++i) {
            cmd += std::string(" ") + argv[i];
        }
        cmd += "'";
        return std::system(cmd.c_str()) == 0 ? 0 : 1;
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
