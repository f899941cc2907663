// The test's stdout, captured for its checks. A test that ends before it takes
// the output (a failed ASSERT) still gives it back: its failure message and
// the output are printed, and the next test can capture again.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace ravu_test
{

class StdoutCapture
{
public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    ~StdoutCapture()
    {
        if (!taken_) {
            const std::string out = testing::internal::GetCapturedStdout();
            std::fprintf(stderr, "---- stdout of the test that ended early ----\n%s----\n", out.c_str());
        }
    }

    // Stops the capture and returns what was written.
    std::string Take()
    {
        if (taken_) {
            return {};
        }
        taken_ = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

} // namespace ravu_test
