// The test kit's re-run of a test of this binary as a child process: a child
// that skipped its test, or whose filter matched no test, is no pass, either
// run directly or in a namespace of its own.
#include "common/loopback_namespace.h"
#include "common/need.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

constexpr const char* kHowEnv = "RAVU_CHILD_RUN_PROBE";

// Run by the tests below only: passes, skips or fails as told.
TEST(ChildRunProbeChild, DoesAsTold)
{
    const char* how = std::getenv(kHowEnv);
    if (how == nullptr) {
        GTEST_SKIP() << "run by ChildRun";
    }
    if (std::string(how) == "skip") {
        GTEST_SKIP() << "skipping as told";
    }
    EXPECT_EQ(std::string(how), "pass");
}

struct Row {
    const char* how;
    const char* filter;
    int rc; // the exit status run_child gives
};

const Row kRows[] = {
    {"pass", "ChildRunProbeChild.DoesAsTold", 0},
    {"skip", "ChildRunProbeChild.DoesAsTold", ravu_test::kChildSkipped},
    {"fail", "ChildRunProbeChild.DoesAsTold", 1},
    {"pass", "ChildRunProbeChild.NoSuchTest", ravu_test::kChildSkipped},
};

TEST(ChildRun, ASkippedOrEmptyChildIsNoPass)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string(row.how) + " " + row.filter);
        int rc = -1;
        const std::string out = ravu_test::run_child(
            ravu_test::self_command(row.filter, std::string(kHowEnv) + "=" + row.how), &rc);
        EXPECT_EQ(rc, row.rc) << out;
    }
}

TEST(ChildRun, InALoopbackNamespaceToo)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string(row.how) + " " + row.filter);
        std::string out;
        const int rc =
            ravu_test::LoopbackNamespace::run_self(row.filter, std::string(kHowEnv) + "=" + row.how, &out);
        if (::testing::Test::IsSkipped()) {
            return; // no namespaces here, and the person allowed that
        }
        EXPECT_EQ(rc, row.rc) << out;
    }
}

} // namespace
