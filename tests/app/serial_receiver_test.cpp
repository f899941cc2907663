#include "app/serial/serial_link.h"
#include "app/serial/serial_port.h"
#include "device_root.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<BYTE_T>;

// A carried frame for values d0..d8.
Bytes Frame(std::array<BYTE_T, SERIAL_FRAME_VALUES> values)
{
    Bytes f(SERIAL_FRAME_LEN);
    EXPECT_EQ(SerialFrameBuild(values.data(), f.data()), OPRT_OK);
    return f;
}

// What ReadComData gives for a whole frame: byte 0 reads 0, the rest lose 0x10.
Bytes Decoded(const Bytes& wire)
{
    Bytes d(wire);
    d[0] = 0;
    for (size_t i = 1; i < d.size(); ++i) {
        d[i] = d[i] >= 0x10 ? static_cast<BYTE_T>(d[i] - 0x10) : d[i];
    }
    return d;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

class SerialReceiver : public ::testing::Test
{
protected:
    // A fresh port state; the port itself stays closed (no device under the root).
    void SetUp() override { TalkInit(); }
    void TearDown() override { TalkClose(); }

    void Feed(const Bytes& bytes)
    {
        for (const BYTE_T b : bytes) {
            uart0_isr(UART_TALK_PORT, b);
        }
    }

    // Every frame waiting, decoded as ReadComData gives it.
    std::vector<Bytes> Drain()
    {
        std::vector<Bytes> out;
        Bytes f(SERIAL_FRAME_LEN);
        while (ReadComData(f.data(), UART_TALK_PORT) == 1) {
            out.push_back(f);
        }
        return out;
    }

    DeviceRoot root_;
};

const Bytes kCall = Frame({4, 1, 0, 0, 0, 0, 0, 0, 7});
const Bytes kUnlocked = Frame({7, 3, 0, 0, 0, 0, 0, 0, 2});

TEST_F(SerialReceiver, Table)
{
    Bytes bad_sum = kCall;
    bad_sum[10] ^= 0x01;
    // Carried byte 0x05 (below 0x10) with a checksum that matches it.
    Bytes low = {0x02, 0x15, 0x05, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x03};
    low[10] = GetCheckSum(low.data() + 1);
    // A frame cut short after five data bytes; the stale checksum of the frame
    // before would match if the short frame were checked.
    const Bytes truncated(kCall.begin(), kCall.begin() + 6);
    // A start byte, twelve bytes without an end, then the tail of a whole frame
    // lining up with the old checksum position.
    const Bytes overlong = Cat({{0x02}, Bytes(12, 0x20), Bytes(kCall.begin() + 1, kCall.end())});

    const struct {
        const char* what;
        Bytes wire;
        std::vector<Bytes> frames; // decoded frames expected
    } cases[] = {
        {"valid frame", kCall, {{0, 4, 1, 0, 0, 0, 0, 0, 0, 7, 0x8C, 0x03}}},
        {"bad checksum", bad_sum, {}},
        {"carried byte below 0x10 refused", low, {}},
        {"refused frame, then a whole one", Cat({low, kCall}), {Decoded(kCall)}},
        {"noise before the start byte", Cat({{0x41, 0x03, 0x99, 0x02, 0x17}, kCall}), {Decoded(kCall)}},
        {"truncated frame after a whole one", Cat({kCall, truncated, {0x03}}), {Decoded(kCall)}},
        {"end byte without a start byte", Bytes(kCall.begin() + 1, kCall.end()), {}},
        {"start byte lost among twelve more", overlong, {}},
        {"two frames in a row", Cat({kCall, kUnlocked}), {Decoded(kCall), Decoded(kUnlocked)}},
    };
    for (const auto& c : cases) {
        SetUp();
        Feed(c.wire);
        EXPECT_EQ(Drain(), c.frames) << c.what;
    }
}

TEST_F(SerialReceiver, EleventhUnreadFrameIsDroppedAndTheRingGoesOn)
{
    for (BYTE_T i = 0; i < 11; ++i) {
        Feed(Frame({7, i, 0, 0, 0, 0, 0, 0, 0}));
    }
    std::vector<Bytes> got = Drain();
    ASSERT_EQ(got.size(), 10u);
    for (BYTE_T i = 0; i < 10; ++i) {
        EXPECT_EQ(got[i][2], i) << "frames come out in arrival order";
    }
    // Across the wrap of both indices.
    for (BYTE_T i = 20; i < 25; ++i) {
        Feed(Frame({7, i, 0, 0, 0, 0, 0, 0, 0}));
        got = Drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][2], i);
    }
}

TEST_F(SerialReceiver, BadPortNumbersAreIgnored)
{
    uart0_isr(-1, 0x02);
    uart0_isr(UART_PORT_CNT, 0x02);
    BYTE_T f[SERIAL_FRAME_LEN];
    EXPECT_EQ(ReadComData(f, UART_PORT_CNT), 0);
    EXPECT_EQ(ReadComData(nullptr, UART_TALK_PORT), 0);
}

} // namespace
