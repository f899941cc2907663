#include "app/serial/serial_port.h"

#include "base/log/log.h"
#include "base/sys/sys_calls.h"
#include "platform/device_path.h"
#include "platform/mono_clock.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

const CHAR_T UartPath[UART_PORT_CNT][16] = {"/dev/ttyAMA0", "/dev/ttyAMA1", "/dev/ttyAMA2"};

namespace
{

constexpr int kOpenFlags = O_RDWR | O_NOCTTY | O_NONBLOCK;
constexpr TIME_MS kTurnaroundMs = 30;
// How long a frame that the line took only in part may wait to finish.
constexpr uint64_t kWriteCompleteMs = 200;

struct UartPorts {
    std::array<int, UART_PORT_CNT> UartFd{{-1, -1, -1}};
};
UartPorts s_ports;

void print_failure(int code, const char* func, int line)
{
    PR_RAW_ERR("s32Ret=%#x,fuc:%s,line:%d", static_cast<unsigned>(code), func, line);
}

} // namespace

OPERATE_RET SerialInit(INT_T dev)
{
    if (!uart_dev_valid(dev)) {
        return OPRT_INVALID_PARM;
    }
    // A port that cannot be opened is the caller's to report (errno stands):
    // it may be tried again and again until it appears.
    const int fd = plat_open(UartPath[dev], kOpenFlags);
    if (fd < 0) {
        return OPRT_COM_ERROR;
    }
    struct termios tio {
    };
    OPERATE_RET ret = OPRT_OK;
    if (tcgetattr(fd, &tio) != 0) {
        ret = OPRT_COM_ERROR;
    } else {
        cfsetispeed(&tio, B9600);
        cfsetospeed(&tio, B9600);
        tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP);
        tio.c_iflag |= IGNPAR;
        tio.c_oflag = 0;
        tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSIZE | CSTOPB | PARENB);
        tio.c_cflag |= CS8 | CREAD | CLOCAL;
        tio.c_lflag = 0;
        if (tcsetattr(fd, TCSANOW, &tio) != 0) {
            ret = OPRT_COM_ERROR;
        }
    }
    if (ret != OPRT_OK) {
        print_failure(static_cast<unsigned>(errno), __func__, __LINE__);
    }
    close(fd);
    return ret;
}

OPERATE_RET SerialOpen(INT_T dev)
{
    if (!uart_dev_valid(dev)) {
        return OPRT_INVALID_PARM;
    }
    SerialClose(dev);
    const int fd = plat_open(UartPath[dev], kOpenFlags);
    if (fd < 0) {
        return OPRT_COM_ERROR;
    }
    s_ports.UartFd[dev] = fd;
    return OPRT_OK;
}

VOID_T SerialClose(INT_T dev)
{
    if (uart_dev_valid(dev) && s_ports.UartFd[dev] >= 0) {
        close(s_ports.UartFd[dev]);
        s_ports.UartFd[dev] = -1;
    }
}

BOOL_T SerialIsOpen(INT_T dev)
{
    return uart_dev_valid(dev) && s_ports.UartFd[dev] >= 0;
}

INT_T SerialRead(INT_T dev, BYTE_T* byte)
{
    if (!SerialIsOpen(dev) || byte == nullptr) {
        return -1;
    }
    const ssize_t n = read(s_ports.UartFd[dev], byte, 1);
    if (n == 1) {
        return 0;
    }
    // End of file is a hang-up (the far side of a pty closed, a USB adapter
    // pulled); so is EIO. Only "nothing yet" leaves the line usable.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return SERIAL_READ_GONE;
    }
    return -1;
}

BOOL_T SerialWaitInput(INT_T dev, INT_T timeout_ms)
{
    return SerialWaitInputOrWake(dev, -1, timeout_ms);
}

BOOL_T SerialWaitInputOrWake(INT_T dev, INT_T wake_fd, INT_T timeout_ms)
{
    if (!SerialIsOpen(dev)) {
        return FALSE;
    }
    // poll leaves out a negative descriptor: no wake-up then.
    std::array<struct pollfd, 2> p{{{s_ports.UartFd[dev], POLLIN, 0}, {wake_fd, POLLIN, 0}}};
    // A hang-up or error is reported as input: the read that follows finds
    // the line gone, instead of a caller polling it again at once forever.
    return poll(p.data(), p.size(), timeout_ms) > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

OPERATE_RET SerialWrite(INT_T dev, const BYTE_T* data, size_t len)
{
    if (!SerialIsOpen(dev) || data == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const int fd = s_ports.UartFd[dev];
    const uint64_t deadline = plat_monotonic_ms() + kWriteCompleteMs;
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        const uint64_t now = plat_monotonic_ms();
        if (n < 0 && errno != EAGAIN) {
            break;
        }
        if (now >= deadline) {
            break;
        }
        struct pollfd p {
            fd, POLLOUT, 0
        };
        poll(&p, 1, static_cast<int>(deadline - now));
    }
    if (done != len) {
        print_failure(static_cast<unsigned>(errno), __func__, __LINE__);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

VOID_T SerialSettleAfterWrite(INT_T dev)
{
    if (!SerialIsOpen(dev)) {
        return;
    }
    // Only the turn-around pause: input is never discarded, since the
    // controller may answer at once and its frame already waits in the queue.
    // An echo of our own frame is harmless: no order code is a command the
    // loop acts on.
    SystemSleep(kTurnaroundMs);
}
