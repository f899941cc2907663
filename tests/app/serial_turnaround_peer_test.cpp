// The controller answering fast: the door-station simulator sends each query
// 0, 5, 20 or 40 ms after the bridge's last frame, and every one of them is
// answered. Counted twice: by the simulator, and from its log of the line.
#include "controller_fixture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace
{

constexpr int kExchanges = 2000;

size_t CountLines(const std::string& text, const std::string& needle)
{
    std::istringstream in(text);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        n += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
}

class SerialTurnaroundSlow : public ControllerBench, public ::testing::WithParamInterface<int>
{
};

TEST_P(SerialTurnaroundSlow, EveryQueryIsAnsweredWhateverTheGap)
{
    const std::string log = root_.Path("/doorsim.log");
    ASSERT_NO_FATAL_FAILURE(StartLoop({"--log", log}));
    const std::string gap = std::to_string(GetParam());
    // About 30 ms of turn-around plus the gap per exchange; the limit only stops a hung run.
    EXPECT_EQ(sim_->Command("exchange " + std::to_string(kExchanges) + " " + gap, 900000), "OK");
    const std::string all = std::to_string(kExchanges);
    EXPECT_EQ(sim_->Next("COUNT", 0), "COUNT sent=" + all + " answered=" + all);

    const std::string text = root_.Read("/doorsim.log");
    // A query: command 0, sequence 1 to 15 or 0 (its value byte 0x10 to 0x1F).
    EXPECT_EQ(CountLines(text, " sim> TX 0210101010101010101"), static_cast<size_t>(kExchanges));
    EXPECT_EQ(CountLines(text, " name=status-reply"), static_cast<size_t>(kExchanges));
    EXPECT_EQ(CountLines(text, " dev> BAD "), 0u);
    EXPECT_EQ(CountLines(text, " dev> NOISE "), 0u);
}

INSTANTIATE_TEST_SUITE_P(Gaps, SerialTurnaroundSlow, ::testing::Values(0, 5, 20, 40),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "ms" + std::to_string(info.param);
                         });

} // namespace
