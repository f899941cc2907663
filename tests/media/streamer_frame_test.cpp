// The streamer's wire against tools/cloudsim/gateway.py, written apart from
// the device: frames the double makes pass the device's receive step (sizes,
// trailers, padding), the device's REQUEST, ACK and media frames pass the
// double's checks, and the RESPONSE and COMPLETE exchange is taken in order.
#include "cloud/cloud_peers.h"
#include "common/hex.h"
#include "common/wait_until.h"
#include "media/ring/ring_buffer.h"
#include "streamer_link.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace
{

using media_test::gateway_vector;
using media_test::LinkHolder;
using media_test::LogCapture;
using media_test::Spy;
using media_test::StreamerFixture;
using Bytes = std::vector<uint8_t>;

// Adds O_NONBLOCK to the existing flags, so a receive step returns when only part of a frame has
// arrived instead of waiting for the rest.
void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes all n bytes, sleeping 1 ms and retrying on EAGAIN or EINTR; any other error, or a
// zero-byte send, answers false. MSG_NOSIGNAL turns a closed peer into an error instead of
// SIGPIPE.
bool send_all(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Hand-made frame: version 1, type and size as big-endian words at offsets 0, 4 and 8, bytes 12 to
// 27 set to 'a', then body zero bytes. The size field counts the bytes after the 28-byte header,
// so raw_header(4, 35, 35) is 63 bytes long.
Bytes raw_header(uint32_t type, uint32_t size, size_t body)
{
    Bytes b(28 + body, 0);
    const uint32_t f[3] = {htonl(1), htonl(type), htonl(size)};
    memcpy(b.data(), f, sizeof(f));
    memset(b.data() + 12, 'a', 16);
    return b;
}

// Hex text for n bytes that all carry the same digit pair; hex_of(17, '5') is 34 '5' characters.
std::string hex_of(size_t n, char fill)
{
    return std::string(2 * n, fill);
}

// The device end of a socket pair, a link and the double's fixture file.
class StreamerRecvPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // gateway_vector hands this file to the double, so it builds frames for the same session
        // and keys as the link.
        ravu_test::write_file(dir_.file("fixture.json"), StreamerFixture::json());
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        set_nonblocking(sv_[0]);
        // feed sends the whole frame before the device end reads anything, so a 1 MiB send buffer
        // lets a large frame go out without stalling.
        int big = 1 << 20;
        setsockopt(sv_[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        // The link must have a ready encryptor, and it starts in the streaming state so that
        // session frames are taken.
        ASSERT_TRUE(link_->pEncryptor->inited);
        link_->status = E_STREAMING_ONGOING;
    }
    void TearDown() override
    {
        ::close(sv_[0]);
        ::close(sv_[1]);
    }
    Bytes vec(const std::string& args) { return gateway_vector(dir_.file("fixture.json"), args); }
    // Sends the whole frame, then runs exactly one receive step on the device end and answers its
    // result.
    OPERATE_RET feed(const Bytes& b)
    {
        EXPECT_TRUE(send_all(sv_[1], b.data(), b.size()));
        return streamer_recv_step(link_.get(), sv_[0]);
    }
    // Counts the bytes still waiting unread on the device end.
    int unread()
    {
        int n = 0;
        ioctl(sv_[0], FIONREAD, &n);
        return n;
    }
    // A SET_CONFIG for all four kinds goes through: the stream is still in step.
    void expect_in_step()
    {
        // Cleared first, so that reading 15 afterwards proves this frame, not an earlier one, was
        // applied.
        link_->sessionInfo.streamType = 0;
        EXPECT_EQ(feed(vec("--cmd 5 --text '{\"streamType\":15}'")), OPRT_OK);
        EXPECT_EQ(link_->sessionInfo.streamType, 15u);
    }

    cloudtest::TempDir dir_;
    LogCapture log_;
    LinkHolder link_;
    int sv_[2] = {-1, -1};
};

TEST_F(StreamerRecvPeer, FrameSizesAreCheckedBeforeTheBodyIsRead)
{
    // 17 bytes of ciphertext are not a whole cipher block: the frame passes its size and trailer
    // checks but cannot be decrypted.
    const std::string cipher17 = "--cipher " + hex_of(17, '5');
    struct Row {
        const char* what;
        Bytes frame;
        OPERATE_RET rc;
        const char* log; // a line the row must leave, or ""
    };
    // The rows put accepted sizes next to refused ones a byte away: command 36 passes while 35 and
    // 37 fail, 85 passes while 84 fails, and 4172 passes while 4173 fails; audio 89 passes while
    // 88 fails.
    const Row rows[] = {
        {"command 36 (DISCONNECT)", vec("--cmd 4"), OPRT_OK, "receive cmd frame id 4"},
        {"command 35", raw_header(4, 35, 35), OPRT_STREAMER_FRAME_LEN, "frame len error!!!!"},
        {"command 37", raw_header(4, 37, 37), OPRT_STREAMER_FRAME_LEN, "frame len error!!!!"},
        {"command 84", raw_header(4, 84, 84), OPRT_STREAMER_FRAME_LEN, "frame len error!!!!"},
        {"command 85: signed, then dropped", vec("--cmd 5 " + cipher17), OPRT_OK, "does not decrypt"},
        {"command 100", vec("--cmd 5 --text '{\"streamType\":9}'"), OPRT_OK, "set streamType to 9"},
        {"audio 88", raw_header(3, 88, 88), OPRT_STREAMER_FRAME_LEN, "frame len error!!!!"},
        {"audio 89: signed, then dropped", vec("--kind audio " + cipher17), OPRT_OK, "does not decrypt"},
        {"audio 104", vec("--kind audio --hex " + hex_of(16, '7')), OPRT_OK, ""},
        {"command 4172, the largest", vec("--cmd 5 --cipher " + hex_of(4172 - 68, '3')), OPRT_OK,
         "does not decrypt"},
        {"command 4173", raw_header(4, 4173, 4173), OPRT_STREAMER_FRAME_LEN, "frame len error!!!!"},
        {"audio 4173", raw_header(3, 4173, 4173), OPRT_STREAMER_FRAME_LEN, "frame len error!!!!"},
        {"type 2", raw_header(2, 60, 60), OPRT_STREAMER_BAD_TYPE, "receive unknown frame type 2"},
        {"type 5", raw_header(5, 60, 60), OPRT_STREAMER_BAD_TYPE, "receive unknown frame type 5"},
        {"video I, consumed and ignored", raw_header(1, 60, 60), OPRT_OK, ""},
        {"video P, consumed and ignored", raw_header(0, 200, 200), OPRT_OK, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_GT(r.frame.size(), 28u);
        LogCapture::clear();
        Spy::get().clear();
        // The size field at offset 8 is big-endian and counts the body, which is exactly what a
        // refused row must leave unread.
        const uint32_t size = ntohl(*reinterpret_cast<const uint32_t*>(r.frame.data() + 8));
        // Set again each time because the DISCONNECT row leaves the link stopped.
        link_->status = E_STREAMING_ONGOING;
        EXPECT_EQ(feed(r.frame), r.rc);
        if (*r.log != '\0') {
            EXPECT_TRUE(LogCapture::has(r.log)) << LogCapture::text();
        }
        // After a refusal the body is still in the socket and the stream cannot be realigned, so
        // the next row gets a fresh socket pair and a reset link.
        if (r.rc != OPRT_OK) {
            // Nothing of the refused body was read.
            EXPECT_EQ(unread(), static_cast<int>(size));
            ::close(sv_[0]);
            ::close(sv_[1]);
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
            set_nonblocking(sv_[0]);
            streamer_link_reset(link_.get());
            continue;
        }
        // An accepted row must consume its whole frame without a trailer failure and leave the
        // stream aligned for the next frame.
        EXPECT_FALSE(LogCapture::has("Signature error!"));
        EXPECT_EQ(unread(), 0);
        expect_in_step();
    }
    // The DISCONNECT row stopped the session; the audio row delivered its 16 bytes.
}

TEST_F(StreamerRecvPeer, CommandEffects)
{
    // Command 4 is DISCONNECT and stops the session.
    EXPECT_EQ(feed(vec("--cmd 4")), OPRT_OK);
    EXPECT_EQ(link_->status, E_STREAMING_STOP);

    // SET_CONFIG raises the restart flag of each kind it leaves out.
    link_->status = E_STREAMING_ONGOING;
    link_->sessionInfo.streamType = 7;
    // streamType is a mask over four kinds (15 is all of them). Going from 7 to 2 keeps only bit
    // 1, so restart flags 0, 2 and 3 are raised and flag 1 is not.
    EXPECT_EQ(feed(vec("--cmd 5 --text '{\"streamType\":2,\"why\":\"main only\"}'")), OPRT_OK);
    EXPECT_EQ(link_->sessionInfo.streamType, 2u);
    EXPECT_TRUE(link_->needPreRecord[0] && !link_->needPreRecord[1] && link_->needPreRecord[2] &&
                link_->needPreRecord[3]);

    // A command the device does not take ends the connection.
    EXPECT_EQ(feed(vec("--cmd 2 --text '{\"statuscode\":200}'")), OPRT_STREAMER_BAD_CMD);
    // A refused command ends the connection, so the link is reset before more frames are fed.
    streamer_link_reset(link_.get());
    // Text that is not JSON, or a member of the wrong type, drops only the frame.
    EXPECT_EQ(feed(vec("--cmd 5 --text 'not json at all, really'")), OPRT_OK);
    EXPECT_TRUE(LogCapture::has("json parse fail"));
    // A string where a number is expected leaves streamType at 2.
    EXPECT_EQ(feed(vec("--cmd 5 --text '{\"streamType\":\"15\"}'")), OPRT_OK);
    EXPECT_EQ(link_->sessionInfo.streamType, 2u);

    // AUDIO_CTRL: another session changes nothing; this one switches the speaker.
    EXPECT_EQ(feed(vec("--cmd 6 --text '{\"sessionId\":\"ffffffffffffffffffffffffffffffff\",\"status\":1}'")),
              OPRT_OK);
    // The AUDIO_CTRL with a foreign sessionId raises no event.
    EXPECT_TRUE(Spy::get().event_ids().empty());
    EXPECT_EQ(feed(vec(std::string("--cmd 6 --text '{\"sessionId\":\"") + StreamerFixture::kSession +
                       "\",\"status\":1,\"audioCodec\":{\"codecType\":105,\"sample\":16000,\"dateBit\":16,"
                       "\"channels\":1}}'")),
              OPRT_OK);
    EXPECT_EQ(feed(vec(std::string("--cmd 6 --text '{\"sessionId\":\"") + StreamerFixture::kSession +
                       "\",\"status\":0}'")),
              OPRT_OK);
    // Status 1 and then 0 for this session give a speaker start and then a stop, both from the
    // streamer source.
    EXPECT_EQ(Spy::get().event_ids(), (std::vector<int>{TRANS_SPEAKER_START, TRANS_SPEAKER_STOP}));
    EXPECT_EQ(Spy::get().events[0].arg, static_cast<unsigned>(TRANSFER_SOURCE_TYPE_STREAMER));

    // Talkback: the control's codec, rate, bits and channels, the block's times, the bytes as sent.
    Bytes pcm(640);
    // A varying byte pattern, so the delivered block can be compared byte for byte.
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<uint8_t>(i * 7);
    }
    EXPECT_EQ(
        feed(vec("--kind audio --hex " + ravu_test::to_hex(pcm) + " --ts 1700000000123 --pts 987654321")),
        OPRT_OK);
    ASSERT_EQ(Spy::get().audio.size(), 1u);
    EXPECT_EQ(Spy::get().audio[0], pcm);
    // Codec 105, 16000 Hz, 16 bits and 1 channel come from the AUDIO_CTRL above; timestamp and pts
    // come from the audio block itself.
    const TRANSFER_AUDIO_FRAME_S& f = Spy::get().frames[0];
    EXPECT_EQ(f.audio_codec, 105u);
    EXPECT_EQ(f.audio_sample, 16000u);
    EXPECT_EQ(f.audio_databits, 16u);
    EXPECT_EQ(f.audio_channel, 1u);
    EXPECT_EQ(f.timestamp, 1700000000123ULL);
    EXPECT_EQ(f.pts, 987654321ULL);
    EXPECT_EQ(Spy::get().audioSources, std::vector<UINT_T>{TRANSFER_SOURCE_TYPE_STREAMER});

    // Audio before the session is up is dropped.
    link_->status = E_STREAMING_AUTH_WAIT;
    // In AUTH_WAIT the audio frame is still consumed with OPRT_OK but not delivered, so the count
    // stays at one.
    EXPECT_EQ(feed(vec("--kind audio --hex " + ravu_test::to_hex(pcm))), OPRT_OK);
    EXPECT_EQ(Spy::get().audio.size(), 1u);
    EXPECT_TRUE(LogCapture::has("Not auth ready for receive audio data"));
}

TEST_F(StreamerRecvPeer, TamperedFramesAreDroppedAndTheConnectionKept)
{
    // The pad member makes the ciphertext long enough that the last block and a middle block are
    // distinct.
    const Bytes good = vec(
        "--cmd 5 --text '{\"streamType\":6,\"pad\":\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"}'");
    // Requires at least 28 header bytes, 36 block bytes, 80 ciphertext bytes (five blocks) and 32
    // trailer bytes.
    ASSERT_GE(good.size(), 28u + 36 + 80 + 32);
    // Start of the last 16-byte cipher block, just before the 32-byte trailer.
    const size_t lastBlock = good.size() - 32 - 16;
    struct Row {
        const char* what;
        size_t at;
        bool signatureError;
    };
    // Offset 3 is in the version word, 20 in the IV at 12 to 27, and 40 in the command block at 28
    // to 63; 28 + 36 + 16 + 3 = 83 lies in the second cipher block.
    const Row rows[] = {
        {"header version", 3, true},
        {"header IV", 20, true},
        {"session id in the block", 40, true},
        {"last cipher block", lastBlock + 5, true},
        {"trailer", good.size() - 1, true},
        // Only the last block is covered: a middle block passes the trailer (kept as the gateway speaks it).
        {"middle cipher block", 28 + 36 + 16 + 3, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture::clear();
        Bytes bad = good;
        // Flips a single bit of one byte.
        bad[r.at] ^= 0x20;
        // Every row answers OPRT_OK: a tampered frame is dropped but the connection is kept, as
        // expect_in_step then shows.
        EXPECT_EQ(feed(bad), OPRT_OK);
        EXPECT_EQ(LogCapture::has("Signature error!"), r.signatureError) << LogCapture::text();
        EXPECT_EQ(LogCapture::has("receive cmd frame id 5"), !r.signatureError);
        expect_in_step();
    }
    // A signed ciphertext whose pad does not check is dropped after the trailer.
    LogCapture::clear();
    link_->sessionInfo.streamType = 1;
    // 32 bytes of ciphertext form whole blocks and pass the trailer but decrypt to a bad pad, so
    // the frame is dropped and streamType stays 1.
    EXPECT_EQ(feed(vec("--cmd 5 --cipher " + hex_of(32, '9'))), OPRT_OK);
    EXPECT_FALSE(LogCapture::has("Signature error!"));
    EXPECT_TRUE(LogCapture::has("does not decrypt"));
    EXPECT_EQ(link_->sessionInfo.streamType, 1u);
    expect_in_step();
}

TEST_F(StreamerRecvPeer, FrameSplitAnywhereIsAssembled)
{
    const Bytes f = vec("--cmd 5 --text '{\"streamType\":12,\"note\":\"split across reads\"}'");
    // Cuts after the first byte, one short of the 28-byte header, exactly at its end, one byte
    // into the body, and one byte before the end of the frame.
    for (size_t cut : {size_t{1}, size_t{27}, size_t{28}, size_t{29}, f.size() - 1}) {
        SCOPED_TRACE(cut);
        link_->sessionInfo.streamType = 0;
        ASSERT_TRUE(send_all(sv_[1], f.data(), cut));
        // With only part of the frame present, the step answers OPRT_OK and applies nothing.
        EXPECT_EQ(streamer_recv_step(link_.get(), sv_[0]), OPRT_OK);
        EXPECT_EQ(link_->sessionInfo.streamType, 0u);
        ASSERT_TRUE(send_all(sv_[1], f.data() + cut, f.size() - cut));
        // The second part completes the frame held back from the first step, and the frame is
        // applied.
        EXPECT_EQ(streamer_recv_step(link_.get(), sv_[0]), OPRT_OK);
        EXPECT_EQ(link_->sessionInfo.streamType, 12u);
    }
    ::close(sv_[1]);
    // Marked -1 so TearDown does not close it again; the device end now sees end of stream.
    sv_[1] = -1;
    // With the peer closed, the receive step answers OPRT_STREAMER_CLOSED.
    EXPECT_EQ(streamer_recv_step(link_.get(), sv_[0]), OPRT_STREAMER_CLOSED);
}

TEST(StreamerFrame, OverwrittenRingFrameIsNotSentAndItsKindRestarts)
{
    LinkHolder link;
    ASSERT_EQ(ravu_ipc_ring_buffer_init(E_CHANNEL_VIDEO_MAIN, 64, 25, 1, nullptr), OPRT_OK);
    Bytes frame(4000, 0x11);
    // One 4000-byte I-frame, read back below for the streamer user without being removed from the
    // ring.
    ASSERT_EQ(ravu_ipc_ring_buffer_append_data(0, frame.data(), 4000, E_VIDEO_I_FRAME, 40000), OPRT_OK);
    const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_get_video_frame(0, E_USER_TSTREAMER, FALSE);
    ASSERT_NE(n, nullptr);
    const STREAMER_CHANNEL_INFO_S video{2, 1280, 720, 25, 0, 0};
    // While the node is intact, it builds into a non-empty frame.
    EXPECT_GT(streamer_build_media_frame(link.get(), E_STREAM_VIDEO_MAIN, n, &video), 0u);
    // The writer laps the reader before the frame is built.
    for (int i = 0; i < 400 && ravu_ipc_ring_buffer_frame_intact(n) == OPRT_OK; ++i) {
        // Each P-frame is 40000 later than the one before; the loop stops once the node is no
        // longer intact, or after 400 frames.
        ravu_ipc_ring_buffer_append_data(0, frame.data(), 4000, E_VIDEO_PB_FRAME, 80000 + 40000ULL * i);
    }
    ASSERT_EQ(ravu_ipc_ring_buffer_frame_intact(n), OPRT_RING_FRAME_LATE);
    // A late node yields a zero-length frame and raises the restart flag of index 1 only, the kind
    // of E_STREAM_VIDEO_MAIN.
    EXPECT_EQ(streamer_build_media_frame(link.get(), E_STREAM_VIDEO_MAIN, n, &video), 0u);
    EXPECT_TRUE(link->needPreRecord[1]);
    EXPECT_FALSE(link->needPreRecord[0] || link->needPreRecord[2] || link->needPreRecord[3]);
    ravu_ipc_ring_buffer_stop();
    ravu_ipc_ring_buffer_uninit();
}

TEST(StreamerFrame, LargestFrameFitsTheSendBufferExactly)
{
    // A frame of the largest size whose length is a multiple of 16 takes a whole pad block.
    constexpr UINT_T kLargest = 100000;
    LinkHolder link;
    // 64 guard bytes of 0xEE past the length the link is told it has.
    link.send.assign(kLargest + STREAMER_SEND_OVERHEAD + 64, 0xEE);
    link->pSendBuffer = link.send.data();
    link->sendBufferLen = kLargest + STREAMER_SEND_OVERHEAD;
    ASSERT_EQ(ravu_ipc_ring_buffer_init(E_CHANNEL_VIDEO_MAIN, 1024, 25, 0, nullptr), OPRT_OK);
    Bytes frame(kLargest, 0x42);
    ASSERT_EQ(ravu_ipc_ring_buffer_append_data(0, frame.data(), kLargest, E_VIDEO_I_FRAME, 40000), OPRT_OK);
    const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_get_video_frame(0, E_USER_TSTREAMER, FALSE);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->size, kLargest);
    const STREAMER_CHANNEL_INFO_S video{2, 1280, 720, 25, 0, 0};
    // The frame fills the buffer to its last byte: 100000 payload bytes plus
    // STREAMER_SEND_OVERHEAD.
    EXPECT_EQ(streamer_build_media_frame(link.get(), E_STREAM_VIDEO_MAIN, n, &video), link->sendBufferLen);
    // Nothing written past the buffer.
    EXPECT_EQ(link.send[link->sendBufferLen], 0xEE);
    ravu_ipc_ring_buffer_stop();
    ravu_ipc_ring_buffer_uninit();
}

// The device side of one connection to the double, driven step by step.
class StreamerGatewayPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gw_.ok());
        ASSERT_TRUE(link_->pEncryptor->inited);
        // A TCP connection to the double on loopback, made non-blocking so that a receive step
        // with nothing to read returns at once.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(gw_.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        set_nonblocking(fd_);
    }
    void TearDown() override { ::close(fd_); }

    void send_frame(UINT_T len)
    {
        // A length of 0 means the frame could not be built.
        ASSERT_GT(len, 0u);
        ASSERT_TRUE(send_all(fd_, link_->pSendBuffer, len));
    }
    void request()
    {
        // The REQUEST is built while the link is in AUTH_REQUEST; afterwards the link waits in
        // AUTH_WAIT for the double's RESPONSE.
        link_->status = E_STREAMING_AUTH_REQUEST;
        send_frame(PrepareAuthBuffer(link_.get(), E_CMD_REQUEST, E_STATUS_OK));
        link_->status = E_STREAMING_AUTH_WAIT;
    }
    void ack()
    {
        // After the ACK is sent, the link waits in AUTH_WAIT for the double's COMPLETE.
        send_frame(PrepareAuthBuffer(link_.get(), E_CMD_ACK, E_STATUS_OK));
        link_->status = E_STREAMING_AUTH_WAIT;
    }
    // Runs the receive step until pred holds.
    template <typename Pred> bool pump(Pred pred)
    {
        // Each poll of wait_until runs one receive step, which must answer OPRT_OK, and then tests
        // pred.
        return ravu_test::wait_until([&] {
            EXPECT_EQ(streamer_recv_step(link_.get(), fd_), OPRT_OK);
            return pred();
        });
    }
    bool logged(const char* s)
    {
        return pump([&] { return LogCapture::has(s); });
    }

    LogCapture log_;
    cloudtest::Gateway gw_{StreamerFixture::json()};
    LinkHolder link_;
    int fd_ = -1;
};

TEST_F(StreamerGatewayPeer, AuthenticatesBothWaysAndSendsCheckedFrames)
{
    // The REQUEST makes the double answer with a RESPONSE, which moves the link to AUTH_ACK; the
    // double logs whether each step passed its check.
    request();
    ASSERT_TRUE(pump([&] { return link_->status == E_STREAMING_AUTH_ACK; }));
    EXPECT_NE(gw_.wait_line("\"step\": \"request\"").find("\"ok\": true"), std::string::npos);
    ack();
    // The COMPLETE that follows the ACK puts the link in ONGOING and raises a single video-start
    // event from the streamer source.
    ASSERT_TRUE(pump([&] { return link_->status == E_STREAMING_ONGOING; }));
    EXPECT_NE(gw_.wait_line("\"step\": \"ack\"").find("\"ok\": true"), std::string::npos);
    ASSERT_EQ(Spy::get().event_ids(), std::vector<int>{TRANS_STREAMING_VIDEO_START});
    EXPECT_EQ(Spy::get().events[0].arg, static_cast<unsigned>(TRANSFER_SOURCE_TYPE_STREAMER));

    // Media frames from ring nodes: a video I-frame, a P-frame and an audio frame.
    ASSERT_EQ(ravu_ipc_ring_buffer_init(E_CHANNEL_VIDEO_MAIN, 1024, 25, 0, nullptr), OPRT_OK);
    ASSERT_EQ(ravu_ipc_ring_buffer_init(E_CHANNEL_AUDIO, 125, 25, 0, nullptr), OPRT_OK);
    Bytes iframe(22000), pframe(5000), pcm(640);
    for (size_t i = 0; i < iframe.size(); ++i) {
        iframe[i] = static_cast<uint8_t>(i);
    }
    ASSERT_EQ(ravu_ipc_ring_buffer_append_data(0, iframe.data(), static_cast<UINT_T>(iframe.size()),
                                               E_VIDEO_I_FRAME, 40000),
              OPRT_OK);
    ASSERT_EQ(ravu_ipc_ring_buffer_append_data(0, pframe.data(), static_cast<UINT_T>(pframe.size()),
                                               E_VIDEO_PB_FRAME, 80000),
              OPRT_OK);
    ASSERT_EQ(ravu_ipc_ring_buffer_append_data(E_CHANNEL_AUDIO, pcm.data(), static_cast<UINT_T>(pcm.size()),
                                               E_AUDIO_FRAME, 40000),
              OPRT_OK);
    const STREAMER_CHANNEL_INFO_S video{2, 1280, 720, 25, 0, 0};
    const STREAMER_CHANNEL_INFO_S audio{101, 0, 0, 0, 8000, 16};
    // Two reads give the I-frame and then the P-frame, in the order they were appended.
    for (int i = 0; i < 2; ++i) {
        const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_get_video_frame(0, E_USER_TSTREAMER, FALSE);
        ASSERT_NE(n, nullptr);
        send_frame(streamer_build_media_frame(link_.get(), E_STREAM_VIDEO_MAIN, n, &video));
    }
    const Ring_Buffer_Node_S* an =
        ravu_ipc_ring_buffer_get_audio_frame(E_CHANNEL_AUDIO, E_USER_TSTREAMER, FALSE);
    ASSERT_NE(an, nullptr);
    send_frame(streamer_build_media_frame(link_.get(), E_STREAM_AUDIO, an, &audio));
    const std::string stats = gw_.command(R"({"op":"stats"})");
    // Waits for the double's line for the type 3 audio frame, the last one sent.
    ASSERT_TRUE(gw_.wait_line("\"type\": 3", 1).size() > 0);
    const auto frames = gw_.lines("\"event\": \"frame\"");
    ASSERT_EQ(frames.size(), 5u); // REQUEST, ACK, I, P, audio
    for (const auto& l : frames) {
        EXPECT_NE(l.find("\"ok\": true"), std::string::npos) << l;
    }
    // main.h264 holds the main-video payloads as they went in, so its size is both payloads
    // together and it starts with the I-frame's bytes.
    EXPECT_EQ(ravu_test::read_file(gw_.dir() + "/main.h264").size(), iframe.size() + pframe.size());
    EXPECT_EQ(ravu_test::read_file(gw_.dir() + "/main.h264").substr(0, 16),
              std::string(iframe.begin(), iframe.begin() + 16));
    const std::string stats2 = gw_.command(R"({"op":"stats"})");
    EXPECT_NE(stats2.find("\"firsts\": [{\"2\": 1}]"), std::string::npos) << stats2;
    ravu_ipc_ring_buffer_stop();
    ravu_ipc_ring_buffer_uninit();

    // Talkback through the double: bytes as sent, with the block's times.
    EXPECT_NE(
        gw_.command(std::string(R"({"op":"audio_ctrl","status":1,"codec":{"codecType":101,"sample":8000,)") +
                    R"("dateBit":16,"channels":0}})")
            .find("\"sent\": true"),
        std::string::npos);
    Bytes talk(1280);
    for (size_t i = 0; i < talk.size(); ++i) {
        talk[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    // The double sends the 1280 bytes as two 640-byte chunks, so the device delivers two blocks.
    gw_.command(R"({"op":"talkback","chunk":640,"hex":")" + ravu_test::to_hex(talk) + "\"}");
    ASSERT_TRUE(pump([&] { return Spy::get().audio.size() == 2; }));
    EXPECT_EQ(Spy::get().audio[0], Bytes(talk.begin(), talk.begin() + 640));
    EXPECT_EQ(Spy::get().audio[1], Bytes(talk.begin() + 640, talk.end()));
    const std::string tb = gw_.wait_line("\"event\": \"talkback\"", 2);
    // The pts the double logged for the talkback matches what the device passed on, and the rate
    // is the one from audio_ctrl.
    EXPECT_NE(tb.find("\"pts\": " + std::to_string(Spy::get().frames[1].pts)), std::string::npos) << tb;
    EXPECT_EQ(Spy::get().frames[1].audio_sample, 8000u);

    // A SET_CONFIG and then a DISCONNECT from the double take effect on the device.
    gw_.command(R"({"op":"set_config","streamType":7})");
    ASSERT_TRUE(pump([&] { return link_->sessionInfo.streamType == 7; }));
    gw_.command(R"({"op":"disconnect"})");
    ASSERT_TRUE(pump([&] { return link_->status == E_STREAMING_STOP; }));
    // No secret in the log.
    for (const char* secret :
         {StreamerFixture::kPassword, StreamerFixture::kLocalKey, StreamerFixture::kCloudKey}) {
        // None of the fixture's password and keys may appear in any logged line.
        EXPECT_FALSE(LogCapture::has(secret)) << secret;
    }
}

TEST_F(StreamerGatewayPeer, ResponseAndCompleteAreTakenInOrder)
{
    // In script mode the double sends only what each command asks for.
    gw_.command(R"({"op":"mode","mode":"script"})");
    request();
    ASSERT_FALSE(gw_.wait_line("\"step\": \"request\"").empty());
    struct Row {
        const char* kind;
        const char* log;
    };
    // Malformed or badly signed RESPONSE kinds: each is logged and leaves the link waiting.
    const Row rows[] = {
        {"no_comma", "unexpected format authinfo"},
        {"no_eq", "unexpected format authinfo"},
        {"sig63", "sign not match"},
        {"bad_sig", "sign not match"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kind);
        LogCapture::clear();
        gw_.command(std::string(R"({"op":"response","kind":")") + r.kind + "\"}");
        ASSERT_TRUE(logged(r.log));
        EXPECT_EQ(link_->status, E_STREAMING_AUTH_WAIT);
    }
    // A random longer than 64 characters is kept to its first 64.
    gw_.command(R"({"op":"response","kind":"long_random"})");
    // Both the kept random and the signature are 64 characters long.
    ASSERT_TRUE(pump([&] { return link_->status == E_STREAMING_AUTH_ACK; }));
    EXPECT_EQ(strlen(link_->sessionInfo.serverRandom), 64u);
    EXPECT_EQ(strlen(link_->sessionInfo.signature), 64u);
    // Put back into AUTH_WAIT without an ACK, to show that a COMPLETE there is refused.
    link_->status = E_STREAMING_AUTH_WAIT;
    // COMPLETE 200 before the ACK: ignored.
    LogCapture::clear();
    gw_.command(R"({"op":"complete","code":200})");
    ASSERT_TRUE(logged("complete out of order"));
    EXPECT_EQ(link_->status, E_STREAMING_AUTH_WAIT);
    // The refused COMPLETE raises no video-start event.
    EXPECT_TRUE(Spy::get().event_ids().empty());

    gw_.command(R"({"op":"response","kind":"good"})");
    ASSERT_TRUE(pump([&] { return link_->status == E_STREAMING_AUTH_ACK; }));
    ack();
    EXPECT_NE(gw_.wait_line("\"step\": \"ack\"").find("\"ok\": true"), std::string::npos);
    // A second RESPONSE after the ACK is out of order.
    LogCapture::clear();
    gw_.command(R"({"op":"response","kind":"good"})");
    ASSERT_TRUE(logged("response out of order"));
    EXPECT_EQ(link_->status, E_STREAMING_AUTH_WAIT);
    // 302: nothing; 200: streaming; 401 at any time: reconnect.
    LogCapture::clear();
    // COMPLETE is command 3; code 302 is logged and changes nothing.
    gw_.command(R"({"op":"complete","code":302})");
    ASSERT_TRUE(logged("receive cmd frame id 3"));
    EXPECT_EQ(link_->status, E_STREAMING_AUTH_WAIT);
    gw_.command(R"({"op":"complete","code":200})");
    ASSERT_TRUE(pump([&] { return link_->status == E_STREAMING_ONGOING; }));
    gw_.command(R"({"op":"complete","code":401})");
    // 401 sends the link back to E_STREAMING_START, even while it is streaming.
    ASSERT_TRUE(pump([&] { return link_->status == E_STREAMING_START; }));
    EXPECT_TRUE(LogCapture::has("auth 401 fail"));
}

} // namespace
