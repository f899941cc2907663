// links: app base platform
// Arbitrary line bytes into the serial receiver. Every frame it hands out must
// be the last twelve bytes fed: a start byte, ten bytes with no start or end
// byte among them, a matching checksum and the end byte, decoded.
#include "app/serial/serial_link.h"
#include "app/serial/serial_port.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

void check_frame(const uint8_t* wire, const BYTE_T* got)
{
    if (wire[0] != SERIAL_FRAME_START || wire[11] != SERIAL_FRAME_END || wire[10] != GetCheckSum(wire + 1)) {
        std::abort();
    }
    for (int i = 1; i < 11; ++i) {
        if (wire[i] == SERIAL_FRAME_START || wire[i] == SERIAL_FRAME_END) {
            std::abort();
        }
        const BYTE_T want = wire[i] >= 0x10 ? static_cast<BYTE_T>(wire[i] - 0x10) : wire[i];
        if (got[i] != want) {
            std::abort();
        }
    }
    if (got[0] != 0 || got[11] != SERIAL_FRAME_END) {
        std::abort();
    }
}

// An end byte closes any frame the last input left open; then the ring is emptied.
void reset_receiver()
{
    uart0_isr(UART_TALK_PORT, SERIAL_FRAME_END);
    BYTE_T f[SERIAL_FRAME_LEN];
    while (ReadComData(f, UART_TALK_PORT) == 1) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    reset_receiver();
    if (size == 0) {
        return 0;
    }
    // First byte odd: let frames pile up in the ring, else take each at once.
    const bool pile_up = (data[0] & 1) != 0;
    BYTE_T got[SERIAL_FRAME_LEN];
    for (size_t i = 1; i < size; ++i) {
        uart0_isr(UART_TALK_PORT, data[i]);
        if (!pile_up && ReadComData(got, UART_TALK_PORT) == 1) {
            if (i < 12) {
                std::abort();
            }
            check_frame(data + i - 11, got);
            if (ReadComData(got, UART_TALK_PORT) != 0) {
                std::abort();
            }
        }
    }
    int taken = 0;
    while (ReadComData(got, UART_TALK_PORT) == 1) {
        if (got[0] != 0 || got[11] != SERIAL_FRAME_END || ++taken > SERIAL_RING_SLOTS) {
            std::abort();
        }
    }
    return 0;
}
