/*
 * Checks SerialFrameBuild and GetCheckSum against known wire bytes. A frame is 12 bytes: start
 * 0x02, then the nine values each raised by 0x10, then a checksum over those nine carried bytes,
 * then end 0x03. A value above 0xEF would wrap to a low byte such as 0x00 or the end byte 0x03, so
 * the build refuses the frame. The helpers fill the values through the link's builders for orders,
 * SSID and time.
 */
#include "app/serial/serial_frame.h"
#include "link_helpers.h"

#include <gtest/gtest.h>

#include <array>
#include <ctime>

namespace
{

using Values = std::array<BYTE_T, SERIAL_FRAME_VALUES>;

// A refusal becomes the text "refused" so one table holds both outcomes.
std::string BuildHex(const Values& v)
{
    BYTE_T frame[SERIAL_FRAME_LEN];
    if (SerialFrameBuild(v.data(), frame) != OPRT_OK) {
        return "refused";
    }
    return Hex(frame, sizeof(frame));
}

Values Order(BYTE_T cmd, BYTE_T a, BYTE_T b, BYTE_T c)
{
    Values v{};
    TalkOrderValues(cmd, a, b, c, v.data());
    return v;
}

Values Ssid(BYTE_T m4, BYTE_T m5)
{
    Values v{};
    SsidValues(m4, m5, v.data());
    return v;
}

// struct tm counts years from 1900 and months from 0.
Values Time(int year, int mon, int mday, int hour, int min, int sec)
{
    struct tm tm {
    };
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    Values v{};
    ServerTimeValues(tm, v.data());
    return v;
}

// The time frame carries the year as an offset from 1970 (2023 gives 53). So 2209 gives 0xEF, the
// largest carried value, and 2210 is refused.
TEST(SerialFrame, EncoderTable)
{
    const struct {
        const char* what;
        Values values;
        const char* wire;
    } cases[] = {
        {"order 6 (unlock door 2), version bytes of 2.0.15", Order(6, 1, 0, 3), "02161110404145131015B503"},
        {"order 18 (select door 1)", Order(18, 0, 0, 0), "02221010404145101015BD03"},
        {"SSID frame: 'G' then MAC nibbles", Ssid(0xAB, 0x1F), "02471A1B111F10101010EC03"},
        {"time frame 2023-11-14 23:13:20", Time(2023, 11, 14, 23, 13, 20), "022B451B1E271D241010B103"},
        {"largest value carries to 0xFF", Values{0xEF, 0, 0, 0, 0, 0, 0, 0, 0}, "02FF1010101010101010FF03"},
        {"value 0xF0 would wrap to 0x00", Values{0xF0, 0, 0, 0, 0, 0, 0, 0, 0}, "refused"},
        {"value 0xF3 would wrap to the end byte", Values{1, 0, 0, 0, 0, 0, 0, 0, 0xF3}, "refused"},
        {"order with a value above 0xEF", Order(18, 0xF2, 0, 0), "refused"},
        {"time frame past 2209 cannot be carried", Time(2210, 1, 1, 0, 0, 0), "refused"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildHex(c.values), c.wire) << c.what;
    }
}

TEST(SerialFrame, ChecksumSetsBit7OverLow8BitsOfTheSum)
{
    const BYTE_T all_ff[9] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(GetCheckSum(all_ff), 0xF7); // 9 * 0xFF = 0x8F7
    const BYTE_T small[9] = {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10};
    // Nine 0x10 sum to 0x90, whose bit 7 is already set.
    EXPECT_EQ(GetCheckSum(small), 0x90);
}

} // namespace
