// What a test needs from the machine (network namespaces, TUN devices, a
// tool) and what happens when it is missing: the test fails with one line
// naming it and how to get it. Only a person may turn that into a skip, by
// naming it in RAVU_ALLOW_SKIP (for example RAVU_ALLOW_SKIP=netns,tun).
#pragma once

#include "common/subprocess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace ravu_test
{

constexpr const char* kAllowSkipEnv = "RAVU_ALLOW_SKIP";

// What to tell the reader about a missing capability ("netns", "tun") or
// tool ("tool:turnserver").
inline std::string missing_line(const std::string& what)
{
    std::string how;
    if (what == "netns") {
        how = "network namespaces (ip netns, unshare --net): run as root on a kernel with CONFIG_NET_NS; "
              "scripts/deps installs iproute2 and util-linux";
    } else if (what == "tun") {
        how = "TUN devices (/dev/net/tun): the kernel's tun module (CONFIG_TUN, modprobe tun), as root";
    } else if (what.rfind("tool:", 0) == 0) {
        how = "the program " + what.substr(5) + " on PATH: scripts/deps installs it";
    } else {
        how = what;
    }
    const std::string tag = what.rfind("tool:", 0) == 0 ? "tools" : what;
    return "missing " + how + " (" + kAllowSkipEnv + "=" + tag + " skips these tests instead)";
}

// True when the person running the tests allowed what to be skipped.
inline bool skip_allowed(const std::string& what)
{
    const char* env = std::getenv(kAllowSkipEnv);
    if (env == nullptr) {
        return false;
    }
    const std::string tag = what.rfind("tool:", 0) == 0 ? "tools" : what;
    const std::string list = "," + std::string(env) + ",";
    return list.find("," + tag + ",") != std::string::npos || list.find(",all,") != std::string::npos;
}

// Whether this process can make network namespaces both ways the tests do
// (asked once per process).
inline bool have_netns()
{
    static const bool ok = [] {
        const std::string name = "ravu-probe-" + std::to_string(getpid());
        int rc = -1;
        run_command("unshare --net true 2>&1 && ip netns add " + name + " 2>&1 && ip netns del " + name +
                        " 2>&1",
                    &rc);
        return rc == 0;
    }();
    return ok;
}

inline bool have_tun()
{
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
    }
    return fd >= 0;
}

inline bool have_tool(const std::string& name)
{
    int rc = -1;
    run_command("command -v " + name + " >/dev/null 2>&1", &rc);
    return rc == 0;
}

// Whether what ("netns", "tun", "tool:<name>") is available here.
inline bool have(const std::string& what)
{
    if (what == "netns") {
        return have_netns();
    }
    if (what == "tun") {
        return have_tun();
    }
    if (what.rfind("tool:", 0) == 0) {
        return have_tool(what.substr(5));
    }
    return false;
}

// Records a skip from a helper that cannot return from the test itself.
inline void record_skip(const std::string& why)
{
    [&] { GTEST_SKIP() << why; }();
}

// For helpers that cannot end the test: whether what is here; when it is
// not, a failure naming it is recorded (a skip when RAVU_ALLOW_SKIP names it)
// and *skipped tells which.
inline bool need(const std::string& what, bool* skipped)
{
    *skipped = false;
    if (have(what)) {
        return true;
    }
    if (skip_allowed(what)) {
        *skipped = true;
        record_skip(missing_line(what));
        return false;
    }
    ADD_FAILURE() << missing_line(what);
    return false;
}

} // namespace ravu_test

// Ends the test (or SetUp) when what is missing here: a failure naming it,
// or a skip when RAVU_ALLOW_SKIP names it.
#define RAVU_NEED(what)                                                                                      \
    GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                                            \
    if (ravu_test::have(what)) {                                                                             \
    } else if (ravu_test::skip_allowed(what))                                                                \
        GTEST_SKIP() << ravu_test::missing_line(what);                                                       \
    else                                                                                                     \
        GTEST_FAIL() << ravu_test::missing_line(what)

// A set-up that failed although what it needs is here is a fault of the
// set-up: the test fails with its log. Missing capabilities go by RAVU_NEED.
#define RAVU_NEED_UP(what, up, log)                                                                          \
    GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                                            \
    if (up) {                                                                                                \
    } else if (!ravu_test::have(what) && ravu_test::skip_allowed(what))                                      \
        GTEST_SKIP() << ravu_test::missing_line(what);                                                       \
    else if (!ravu_test::have(what))                                                                         \
        GTEST_FAIL() << ravu_test::missing_line(what);                                                       \
    else                                                                                                     \
        GTEST_FAIL() << "the set-up failed although " << (what) << " is available: " << (log)
