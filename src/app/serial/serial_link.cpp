#include "app/serial/serial_link.h"

#include "app/serial/serial_port.h"
#include "base/log/log.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace
{

constexpr BYTE_T kSlotFree = 0;
constexpr BYTE_T kSlotChecked = 2;
constexpr UINT_T kRxTimeout = 900;
// Position of the end byte: a whole frame is the start byte and eleven more.
constexpr BYTE_T kEndPos = SERIAL_FRAME_LEN - 1;

typedef struct {
    BYTE_T state; // 1 while a frame is being received
    BYTE_T FinishFlag;
    BYTE_T buff[SERIAL_FRAME_LEN]; // the frame being received, as carried
    BYTE_T count;                  // next write position in buff
    BYTE_T index;
    BYTE_T TimeoutFlag;
    UINT_T TimeOut;
} COMM_RX;

typedef struct {
    BYTE_T SendBuffer[SERIAL_RING_SLOTS][SERIAL_FRAME_LEN];
    BYTE_T RevBuffer[SERIAL_RING_SLOTS][SERIAL_FRAME_LEN]; // byte 0: slot state
    COMM_RX uart_rx;
    BYTE_T uRecvWIndex;
    BYTE_T uRecvRIndex;
    BYTE_T uSendRIndex;
    BYTE_T uSendWIndex;
    BYTE_T RecBeginFlag; // a start byte was seen
} SERIAL_PORT_S;

struct SerialLink {
    std::array<SERIAL_PORT_S, UART_PORT_CNT> stSerials{};
    // Writers of the serial thread and of the time sync share the send ring and
    // the line; one frame with its pause and flush goes out at a time.
    std::mutex send_lock;
    // Orders written to the line, per command (a reset waits for its order).
    std::array<std::atomic<UINT_T>, 256> orders_sent{};
};
SerialLink s_serial_link;

BYTE_T next_slot(BYTE_T i)
{
    return static_cast<BYTE_T>((i + 1) % SERIAL_RING_SLOTS);
}

void store_checked_frame(SERIAL_PORT_S& port)
{
    // Every carried value byte is 0x10 or above; one below carries no value
    // (taken as it stood, 0x01 would read as door 1).
    for (int i = 1; i <= SERIAL_FRAME_VALUES; ++i) {
        if (port.uart_rx.buff[i] < SERIAL_VALUE_OFFSET) {
            PR_ERR("serial frame refused: value %d carried as %#04x, below %#04x", i - 1,
                   port.uart_rx.buff[i], SERIAL_VALUE_OFFSET);
            return;
        }
    }
    BYTE_T* slot = port.RevBuffer[port.uRecvWIndex];
    if (slot[0] != kSlotFree) {
        return; // ring full: the new frame is dropped
    }
    for (int i = 1; i < kEndPos; ++i) {
        const BYTE_T b = port.uart_rx.buff[i];
        slot[i] = b >= SERIAL_VALUE_OFFSET ? static_cast<BYTE_T>(b - SERIAL_VALUE_OFFSET) : b;
    }
    // The end byte is stored after this check; the frame's own end byte is 0x03.
    slot[kEndPos] = SERIAL_FRAME_END;
    slot[0] = kSlotChecked;
    port.uRecvWIndex = next_slot(port.uRecvWIndex);
}

} // namespace

OPERATE_RET TalkInit(VOID_T)
{
    SerialInit(UART_TALK_PORT);
    const OPERATE_RET ret = SerialOpen(UART_TALK_PORT);
    const int why = errno;
    {
        std::lock_guard<std::mutex> guard(s_serial_link.send_lock);
        SERIAL_PORT_S& port = s_serial_link.stSerials[UART_TALK_PORT];
        port = SERIAL_PORT_S{};
        port.uart_rx.TimeOut = kRxTimeout;
    }
    errno = why;
    return ret;
}

VOID_T TalkClose(VOID_T)
{
    std::lock_guard<std::mutex> guard(s_serial_link.send_lock);
    SerialClose(UART_TALK_PORT);
}

VOID_T uart0_isr(INT_T dev, BYTE_T byte)
{
    if (!uart_dev_valid(dev)) {
        return;
    }
    SERIAL_PORT_S& port = s_serial_link.stSerials[dev];
    COMM_RX& rx = port.uart_rx;
    if (byte == SERIAL_FRAME_START) {
        rx.count = 0;
        port.RecBeginFlag = 1;
    } else if (byte == SERIAL_FRAME_END) {
        // Only a start byte followed by exactly eleven bytes is a frame; a short
        // one would be checked against a stale checksum byte.
        const bool whole = port.RecBeginFlag != 0 && rx.count == kEndPos;
        port.RecBeginFlag = 0;
        if (whole && rx.buff[10] == GetCheckSum(rx.buff + 1)) {
            store_checked_frame(port);
        }
    }
    const BYTE_T pos = rx.count;
    rx.buff[pos] = byte;
    rx.count = pos >= kEndPos ? 0 : static_cast<BYTE_T>(pos + 1);
    if (port.RecBeginFlag != 0) {
        rx.state = 1;
        rx.TimeOut = kRxTimeout;
        if (pos == kEndPos) {
            port.RecBeginFlag = 0; // twelve bytes without an end byte
        }
    }
}

INT_T ReadComData(BYTE_T* buffer, INT_T dev)
{
    if (buffer == nullptr || !uart_dev_valid(dev)) {
        return 0;
    }
    SERIAL_PORT_S& port = s_serial_link.stSerials[dev];
    BYTE_T* slot = port.RevBuffer[port.uRecvRIndex];
    if (slot[0] != kSlotChecked) {
        return 0;
    }
    slot[0] = kSlotFree;
    std::memcpy(buffer, slot, SERIAL_FRAME_LEN);
    port.uRecvRIndex = next_slot(port.uRecvRIndex);
    return 1;
}

OPERATE_RET SendComData(const BYTE_T* bytes, INT_T dev)
{
    if (bytes == nullptr || !uart_dev_valid(dev)) {
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> guard(s_serial_link.send_lock);
    SERIAL_PORT_S& port = s_serial_link.stSerials[dev];
    BYTE_T* slot = port.SendBuffer[port.uSendWIndex];
    slot[0] = SERIAL_FRAME_START;
    std::memcpy(slot + 1, bytes, SERIAL_FRAME_VALUES + 1);
    slot[11] = SERIAL_FRAME_END;
    const OPERATE_RET ret = SerialWrite(dev, slot, SERIAL_FRAME_LEN);
    port.uSendWIndex = next_slot(port.uSendWIndex);
    SerialSettleAfterWrite(dev);
    return ret;
}

OPERATE_RET SendTalkFrame(const BYTE_T values[SERIAL_FRAME_VALUES])
{
    BYTE_T frame[SERIAL_FRAME_LEN];
    if (SerialFrameBuild(values, frame) != OPRT_OK) {
        PR_ERR("frame for command %u refused: a value is above %#x", values != nullptr ? values[0] : 0U,
               SERIAL_VALUE_MAX);
        return OPRT_INVALID_PARM;
    }
    return SendComData(frame + 1, UART_TALK_PORT);
}

OPERATE_RET SendTalkOrder(BYTE_T cmd, BYTE_T a, BYTE_T b, BYTE_T c)
{
    BYTE_T values[SERIAL_FRAME_VALUES];
    TalkOrderValues(cmd, a, b, c, values);
    const OPERATE_RET ret = SendTalkFrame(values);
    if (ret == OPRT_OK) {
        ++s_serial_link.orders_sent[cmd];
    }
    return ret;
}

UINT_T TalkOrdersSent(BYTE_T cmd)
{
    return s_serial_link.orders_sent[cmd].load();
}

OPERATE_RET SendSSID(BYTE_T mac4, BYTE_T mac5)
{
    BYTE_T values[SERIAL_FRAME_VALUES];
    SsidValues(mac4, mac5, values);
    return SendTalkFrame(values);
}
