/*
 * Hex prints bytes as two upper-case digits each. ReceiveTalkFrame drives the talk port's receiver
 * by hand, one byte at a time, until a frame is assembled or the deadline passes.
 */
#include "link_helpers.h"

#include "app/serial/serial_link.h"
#include "app/serial/serial_port.h"
#include "platform/mono_clock.h"

#include <cstdio>

std::string Hex(const BYTE_T* data, size_t len)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(b, sizeof(b), "%02X", data[i]);
        s += b;
    }
    return s;
}

bool ReceiveTalkFrame(BYTE_T frame[12], int timeout_ms)
{
    const uint64_t deadline = plat_monotonic_ms() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
        // A frame that is already assembled is taken before any further byte is read.
        if (ReadComData(frame, UART_TALK_PORT) == 1) {
            return true;
        }
        BYTE_T byte = 0;
        // Bytes that are ready are drained without waiting; the deadline is checked only when none
        // is available.
        if (SerialRead(UART_TALK_PORT, &byte) == 0) {
            uart0_isr(UART_TALK_PORT, byte);
            continue;
        }
        const uint64_t now = plat_monotonic_ms();
        if (now >= deadline) {
            return false;
        }
        // Waits no longer than the time left. For example, with a 500 ms timeout and 120 ms
        // already spent, it waits at most 380 ms and then loops.
        SerialWaitInput(UART_TALK_PORT, static_cast<int>(deadline - now));
    }
}
