// The rtc tests log the library's lines from info up: the per-packet debug
// lines of whole-clip runs would only bury a failure.
#include "p2p/p2p_log.h"

#include <gtest/gtest.h>

namespace
{

class RtcLogEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { ravu_p2p_log_set_level(RAVU_P2P_LOG_INFO); }
};

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new RtcLogEnvironment);

} // namespace
