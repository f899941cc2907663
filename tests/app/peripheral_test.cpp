#include "app/controller/app_state.h"
#include "app/system/peripheral.h"
#include "common/loop_turns.h"
#include "common/wait_until.h"
#include "platform/mem_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <unistd.h>

namespace
{

// A register's value read through the physical-memory file itself, not
// through the mapping code under test.
uint32_t phys_read(unsigned long addr)
{
    const int fd = plat_mem_open();
    uint32_t v = 0;
    EXPECT_EQ(pread(fd, &v, sizeof(v), static_cast<off_t>(addr)), static_cast<ssize_t>(sizeof(v)));
    close(fd);
    return v;
}

TEST(Peripheral, MappingsAreSharedAndCounted)
{
    auto* a = static_cast<uint8_t*>(memmap(0x120B1000, 4));
    auto* b = static_cast<uint8_t*>(memmap(0x120B1400, 4));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(b, a + 0x400) << "a map inside a mapped page reuses it";
    *reinterpret_cast<volatile uint32_t*>(b) = 0x5a5a;
    EXPECT_EQ(memunmap(a), 0);
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(b), 0x5a5au) << "still mapped for its second user";
    EXPECT_EQ(memunmap(b), 0);
    EXPECT_EQ(memunmap(b), -1);
    int local = 0;
    EXPECT_EQ(memunmap(&local), -1);
    EXPECT_EQ(memmap(0x120B1000, 0), nullptr);
    EXPECT_EQ(phys_read(0x120B1400), 0x5a5au);
    WriteReg(0x120B1400, 0);

    // A range crossing a page boundary is mapped whole.
    auto* c = static_cast<uint8_t*>(memmap(0x120B1FFC, 8));
    ASSERT_NE(c, nullptr);
    c[7] = 0x77;
    EXPECT_EQ(memunmap(c), 0);
    EXPECT_EQ(phys_read(0x120B2000) & 0xff000000u, 0x77000000u);
}

// Without the memory device every register access is a logged no-op: no
// write lands, reads give 0, and nothing crashes through a null mapping.
TEST(Peripheral, FailedMemoryOpenSkipsRegisterAccess)
{
    WriteReg(0x120B1400, 0x1);
    ASSERT_EQ(PeripheralReleaseMem(), 0);
    plat_mem_set_unavailable(true);
    EXPECT_EQ(memmap(0x120B1000, 4), nullptr);
    WriteReg(0x120B1400, 0xABCD);
    EXPECT_EQ(ReadReg(0x120B1400), 0u);
    GPIO_SetDirection(1, 3, TRUE);
    GPIO_SetValue(1, 0, 0);
    Per_CtrAudioChannel(0);
    PeripheralInit();
    plat_mem_set_unavailable(false);
    EXPECT_EQ(phys_read(0x120B1400), 0x1u) << "nothing was written meanwhile";
    EXPECT_EQ(ReadReg(0x120B1400), 0x1u) << "the next access opens the device again";
    WriteReg(0x120B1400, 0);
}

TEST(Peripheral, InitSetsPinsAndAudioPath)
{
    WriteReg(0x112C0040, 0xF0); // high bits are kept
    PeripheralInit();
    EXPECT_EQ(phys_read(0x112C0040), 0xF1u);
    EXPECT_EQ(phys_read(0x112C0044) & 0xF, 1u);
    for (unsigned long reg : {0x112C003CUL, 0x112C0038UL, 0x112C0030UL, 0x112C002CUL, 0x112C0034UL,
                              0x112C0028UL, 0x112C0004UL, 0x112C0008UL, 0x112C0000UL}) {
        EXPECT_EQ(phys_read(reg) & 0xF, 2u) << std::hex << reg;
    }
    EXPECT_EQ(phys_read(0x120C0000) & 0xF, 0u);
    EXPECT_EQ(phys_read(0x120B1400) & 1u, 1u) << "GPIO1 pin 0 is an output";
    EXPECT_EQ(phys_read(0x120B1004), 1u) << "written through the pin-0 mask address";
    EXPECT_EQ(GPIO_GetValue(1, 0), 1u);
    Per_CtrAudioChannel(0);
    EXPECT_EQ(GPIO_GetValue(1, 0), 0u);
}

TEST(Peripheral, LedStepsPause)
{
    RAVU_APP_State_Reset();
    const struct {
        BYTE_T state;
        UINT_T pause;
    } cases[] = {{0, 800}, {1, 500}, {2, 500}, {3, 80}, {4, 500}, {7, 500}};
    for (const auto& c : cases) {
        RAVU_APP_State()->LedStatus = c.state;
        EXPECT_EQ(PeripheralLedStep(), c.pause) << static_cast<int>(c.state);
    }
    ASSERT_EQ(PeripheralThreadStart(), 0);
    EXPECT_EQ(PeripheralThreadStart(), -1);
    PeripheralThreadStop();
    RAVU_APP_State_Reset();
}

// Online (LED state 2) the LEDs stay as they are and the thread sleeps: no
// more than a step or two in two seconds, where the 500 ms pause took four or
// five. A blinking state set from another thread wakes it to its 80 ms pace,
// and online again it sleeps.
TEST(Peripheral, LedThreadSleepsWhileTheLedsStayTheSame)
{
    RAVU_APP_State_Reset();
    RAVU_APP_State()->LedStatus = 2;
    ASSERT_EQ(PeripheralThreadStart(), 0);
    ASSERT_TRUE(ravu_test::wait_until([] { return PeripheralLedTurns() > 0; }));
    const auto steadyTurns = [] {
        return ravu_test::turns_in_a_second(PeripheralLedTurns) +
               ravu_test::turns_in_a_second(PeripheralLedTurns);
    };
    EXPECT_LE(steadyTurns(), ravu_test::kIdleTurnsPerWindow) << "the LED thread turns online";

    std::thread([] { RAVU_APP_State()->LedStatus = 3; }).join();
    const uint64_t blinking = PeripheralLedTurns();
    EXPECT_TRUE(ravu_test::wait_until([blinking] { return PeripheralLedTurns() >= blinking + 5; }));
    std::thread([] { RAVU_APP_State()->LedStatus = 2; }).join();
    EXPECT_LE(steadyTurns(), ravu_test::kIdleTurnsPerWindow) << "the LED thread turns online again";
    PeripheralThreadStop();
    RAVU_APP_State_Reset();
}

} // namespace
