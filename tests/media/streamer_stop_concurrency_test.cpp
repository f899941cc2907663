// Stop, Start and orders racing the streamer thread while it streams to
// tools/cloudsim/gateway.py: only the thread closes its socket, so no send
// reaches a descriptor after its close, and no frame goes out torn.
#include "cloud/cloud_peers.h"
#include "streamer_session.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>

namespace
{

using media_test::event_count;
using media_test::LogCapture;
using media_test::StreamerFixture;

int readable(int fd)
{
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

TEST(StreamerStopConcurrency, StopStartAndOrdersWhileStreaming)
{
    LogCapture log;
    cloudtest::Gateway gw(StreamerFixture::json());
    ASSERT_TRUE(gw.ok());
    media_test::Feeder feeder;
    TSTREAMER_S* s = media_test::start_streamer();
    const std::string order = media_test::streamer_order(std::to_string(gw.port()));

    std::atomic<bool> done{false};
    std::thread orders([&] {
        while (!done) {
            media_test::send_streamer_order(order);
            // Paces the orders so that sessions get going between them.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // A socket pair opened right after each Stop takes the lowest free
    // descriptors, the one just closed among them: a late send would land there.
    std::vector<std::array<int, 2>> probes;
    int sessions = 0;
    for (int round = 0; round < 20; ++round) {
        const int before = event_count(TRANS_STREAMING_VIDEO_START);
        if (!ravu_test::wait_until([&] { return event_count(TRANS_STREAMING_VIDEO_START) > before; })) {
            ADD_FAILURE() << "no session in round " << round;
            break;
        }
        ++sessions;
        const OPERATE_RET rc = s->Start();
        EXPECT_TRUE(rc == OPRT_STREAMER_BUSY || rc == OPRT_OK) << rc;
        EXPECT_EQ(s->Stop(), OPRT_OK);
        std::array<int, 2> sv{-1, -1};
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv.data()), 0);
        probes.push_back(sv);
    }
    done = true;
    orders.join();
    EXPECT_EQ(s->Stop(), OPRT_OK);
    EXPECT_TRUE(ravu_test::wait_until([] { return !media_test::streaming(); }));
    EXPECT_EQ(sessions, 20);

    for (const auto& sv : probes) {
        EXPECT_EQ(readable(sv[0]) + readable(sv[1]), 0);
        ::close(sv[0]);
        ::close(sv[1]);
    }
    // Every media frame the double received was whole and verified.
    const auto frames = gw.lines("\"stream\": ");
    EXPECT_FALSE(frames.empty());
    for (const auto& l : frames) {
        EXPECT_NE(l.find("\"ok\": true"), std::string::npos) << l;
    }
    ravu_ipc_ring_buffer_stop();
}

} // namespace
