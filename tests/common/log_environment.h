// The device runs with the log manager up; so does a test binary that includes
// this once (in a source of its own), so that the lines its tests look for
// reach standard output in the device log's line form.
#pragma once

#include "base/log/log.h"

#include <gtest/gtest.h>

namespace ravu_test
{

class LogEnvironment : public testing::Environment
{
public:
    void SetUp() override { ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, uni_log_output), 0); }
};

inline const testing::Environment* const kLogEnvironment =
    testing::AddGlobalTestEnvironment(new LogEnvironment);

} // namespace ravu_test
