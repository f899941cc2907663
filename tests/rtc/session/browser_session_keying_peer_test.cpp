// What a browser session holds once its SRTP keys are made, read from the
// allocator's side while the session streams to aiortc: the DTLS context's
// blocks (its record buffers) are gone, the session's certificate record
// (certificate and private key as PEM) is gone, and that record went back to
// the heap with its key wiped, its certificate text still in it. Once the
// engine is gone, no copy of a certificate record (the one made ahead, its
// queue node, the one taken, the engine's own) went back with its key.
#include "browser_peer.h"
#include "common/heap_watch.h"

#include <gtest/gtest.h>

namespace
{

using rtctest::AiortcPeer;
using rtctest::cmd;
using rtctest::Device;

class BrowserSessionKeyingPeer : public icetest::InNet<::testing::Test>
{
};

std::string keying_blocks_text(const std::vector<ravu_test::HeapWatch::Block>& blocks)
{
    std::string out;
    for (const auto& b : blocks) {
        out += std::to_string(b.size) + " bytes" + (b.held_second ? " (key text in it)" : "") +
               ", asked in " + b.asked_in() + ":";
        for (const std::string& f : b.frames) {
            out += " <" + f + ">";
        }
        out += "\n";
    }
    return out;
}

TEST_F(BrowserSessionKeyingPeer, KeyedSessionKeepsNoDtlsStateAndWipedItsKey)
{
    // Both DTLS record buffers and the certificate record are well above 8 KiB.
    ravu_test::HeapWatch heap(8192, "-----BEGIN CERTIFICATE-----", "PRIVATE KEY-----\n",
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    ASSERT_TRUE(heap.ok()) << heap.why();
    net.topo.run_in('a', [&] {
        rtctest::LogCapture log(RAVU_P2P_LOG_INFO);
        AiortcPeer peer(net.topo.ns('b'));
        {
            Device dev(peer);
            ASSERT_TRUE(dev.ok());
            peer.command(cmd("offer"));
            ASSERT_TRUE(rtctest::wait_event(peer, "connected", -1)) << peer.transcript();
            const int h = rtctest::listen_within();
            ASSERT_GT(h, 0) << peer.transcript();
            ASSERT_TRUE(ravu_test::wait_until([&] { return log.count("srtp ready") >= 1; })) << log.text();

            // The DTLS context's own blocks (made when it was set up) are freed.
            EXPECT_EQ("", keying_blocks_text(heap.live_under("ravu_dtls_srtp_create")));
            // The session's certificate record is freed...
            const auto kept = heap.live_under("rtc_browser_take_cert");
            EXPECT_EQ("", keying_blocks_text(kept));
            // ...and was seen going back, with its certificate text but no key.
            std::vector<ravu_test::HeapWatch::Block> record;
            for (const auto& b : heap.freed_under("rtc_browser_take_cert")) {
                if (b.asked_in().find("rtc_browser_take_cert") != std::string::npos) {
                    record.push_back(b);
                }
            }
            ASSERT_EQ(1u, record.size()) << keying_blocks_text(heap.freed_under("rtc_browser_take_cert"));
            EXPECT_FALSE(record[0].held_second) << "the private key went back to the heap unwiped";
            ASSERT_TRUE(heap.ok()) << heap.why();
            ravu_p2p_rtc_close(h, 0);
        }
        // The records made ahead and taken, and the engine's own, were seen
        // going back with their certificate text (a queue node is wiped whole,
        // so it is seen only when it still holds the text)...
        for (const char* holder : {"push_cert_when_missing", "ctx_take_dtls_cert", "ravu_p2p_rtc_init"}) {
            EXPECT_FALSE(heap.freed_under(holder).empty()) << holder;
        }
        // ...and none of them, nor any other block, with its private key in it.
        std::vector<ravu_test::HeapWatch::Block> unwiped;
        for (const auto& b : heap.freed_under("")) {
            if (b.held_second) {
                unwiped.push_back(b);
            }
        }
        EXPECT_EQ("", keying_blocks_text(unwiped));
        EXPECT_TRUE(heap.ok()) << heap.why();
    });
}

} // namespace
