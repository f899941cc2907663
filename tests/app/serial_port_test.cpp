// The link's own end of a pseudo-terminal, read directly at the master: what
// the port set-up leaves on the line and the exact bytes on the wire.
#include "app/serial/serial_link.h"
#include "app/serial/serial_port.h"
#include "device_root.h"
#include "link_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace
{

class SerialPort : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A pseudo-terminal master whose slave, linked at the root's /dev/ttyAMA1, is what
        // TalkInit opens, so the test reads the exact bytes the link writes.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        const char* name = ptsname(master_);
        ASSERT_NE(name, nullptr);
        slave_name_ = name;
        ASSERT_EQ(symlink(name, root_.Path("/dev/ttyAMA1").c_str()), 0);
        ASSERT_EQ(TalkInit(), OPRT_OK);
    }
    void TearDown() override
    {
        TalkClose();
        if (master_ >= 0) {
            close(master_);
        }
    }

    // The next n bytes written by the link.
    std::string ReadWire(size_t n)
    {
        // Reads into a 64-byte buffer until n bytes have arrived, returning early on a 5 s poll
        // timeout or a failed read; a short result shows as shorter hex.
        BYTE_T buf[64];
        size_t got = 0;
        while (got < n) {
            struct pollfd p {
                master_, POLLIN, 0
            };
            if (poll(&p, 1, 5000) != 1) {
                break;
            }
            const ssize_t r = read(master_, buf + got, n - got);
            if (r <= 0) {
                break;
            }
            got += static_cast<size_t>(r);
        }
        return Hex(buf, got);
    }

    DeviceRoot root_;
    int master_ = -1;
    std::string slave_name_;
};

TEST_F(SerialPort, SetUpLeavesTheLineRaw9600Baud8N1)
{
    // A second open of the slave reads the settings TalkInit left; O_NONBLOCK keeps the open from
    // blocking.
    const int fd = open(slave_name_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    struct termios tio {
    };
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    close(fd);
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio.c_lflag, 0u) << "no canonical mode, echo or signals";
    EXPECT_EQ(tio.c_oflag, 0u);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (CSTOPB | PARENB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0u);
    // With IGNPAR, bytes with parity or framing errors are dropped rather than passed on.
    EXPECT_NE(tio.c_iflag & IGNPAR, 0u);
}

TEST_F(SerialPort, FramesGoOutWholeAndRefusedOnesNotAtAll)
{
    EXPECT_EQ(SendTalkOrder(6, 1, 0, 3), OPRT_OK);
    EXPECT_EQ(ReadWire(12), "02161110404145131015B503");
    // A value the frame cannot carry: nothing is written, so the next bytes
    // on the line are those of the next frame.
    EXPECT_EQ(SendTalkOrder(18, 0xF3, 0, 0), OPRT_INVALID_PARM);
    // If the refused order had written anything, these twelve bytes would not match.
    EXPECT_EQ(SendSSID(0xAB, 0x1F), OPRT_OK);
    EXPECT_EQ(ReadWire(12), "02471A1B111F10101010EC03");
}

TEST_F(SerialPort, InputWaitingWhenAFrameIsWrittenIsFlushed)
{
    // Stale bytes written from the master side look to the device like a frame waiting to be read.
    const BYTE_T stale[] = {0x02, 0x14, 0x11, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x17, 0x9C, 0x03};
    ASSERT_EQ(write(master_, stale, sizeof(stale)), static_cast<ssize_t>(sizeof(stale)));
    // Makes sure the stale bytes are readable at the device before the send, so the flush has
    // something to discard.
    ASSERT_TRUE(SerialWaitInput(UART_TALK_PORT, 5000));
    ASSERT_EQ(SendTalkOrder(1, 0, 0, 0), OPRT_OK);
    BYTE_T frame[SERIAL_FRAME_LEN];
    // A zero wait finds nothing, because sending flushed the unread input.
    EXPECT_FALSE(ReceiveTalkFrame(frame, 0)) << "bytes unread at the turn-around are discarded";
}

TEST(SerialPortClosed, OpenFailureLeavesTheLinkClosed)
{
    // Without the device node TalkInit fails, and reads and sends on the closed link fail too.
    DeviceRoot root; // no /dev/ttyAMA1 under it
    EXPECT_NE(TalkInit(), OPRT_OK);
    EXPECT_FALSE(SerialIsOpen(UART_TALK_PORT));
    BYTE_T b = 0;
    EXPECT_EQ(SerialRead(UART_TALK_PORT, &b), -1);
    EXPECT_NE(SendTalkOrder(6, 0, 0, 0), OPRT_OK);
}

} // namespace
