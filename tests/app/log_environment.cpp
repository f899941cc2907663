// The application runs with the SDK's log manager up; so do its tests, so that
// the lines they look for reach standard output.
#include "base/log/log.h"

#include <gtest/gtest.h>

namespace
{
class LogEnvironment : public testing::Environment
{
public:
    void SetUp() override { ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, uni_log_output), 0); }
};

const testing::Environment* const kLogEnvironment = testing::AddGlobalTestEnvironment(new LogEnvironment);
} // namespace
