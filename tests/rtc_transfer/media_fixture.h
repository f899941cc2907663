// What the media-path tests share: a slot with its buffers in the control
// block, the in-memory engine, and readers of what a client receives.
#pragma once

#include "mem_engine.h"
#include "rtc/transfer/transfer_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace mediatest
{

using transfertest::MemEngine;
using Bytes = std::vector<uint8_t>;

// The session handle SetUp gives slot 0.
inline constexpr int kHandle = 77;

inline SlotBuffer buffer(size_t n)
{
    // calloc zeroes all n bytes, so every slot buffer starts cleared.
    return SlotBuffer(static_cast<BYTE_T*>(std::calloc(n, 1)));
}

// One record of channel 1 or 2, read as a client reads it.
struct Record {
    uint32_t request_id = 0;
    uint64_t time_ms = 0;
    uint32_t ext_len = 0;
    uint16_t ext[4] = {};
    size_t head_len = 0;
    uint32_t rtp_len = 0;
    Bytes rtp;
};

// Copies sizeof(T) bytes at offset `at` into a T, so the value is read in host byte order and the
// offset need not be aligned; the caller keeps at + sizeof(T) within b.
template <typename T> T le(const Bytes& b, size_t at)
{
    T v{};
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Layout read here: request id at 0, time at 8, extension length at 16, then either the RTP length
// at 24, or, for an 8-byte extension, four 16-bit words at 24 and the RTP length at 32; the RTP
// bytes follow. Example: ext_len 8 gives head_len 36, otherwise head_len is 28.
inline Record parse(const Bytes& b)
{
    Record r;
    // 28 is the shortest head: 24 bytes plus the length word.
    EXPECT_GE(b.size(), 28u);
    r.request_id = le<uint32_t>(b, 0);
    r.time_ms = le<uint64_t>(b, 8);
    r.ext_len = le<uint32_t>(b, 16);
    size_t at = 24;
    if (r.ext_len == 8) {
        std::memcpy(r.ext, b.data() + 24, 8);
        at = 32;
    }
    r.rtp_len = le<uint32_t>(b, at);
    r.head_len = at + 4;
    r.rtp.assign(b.begin() + static_cast<long>(r.head_len), b.end());
    // A record cut short by a partial take fails here.
    EXPECT_EQ(r.rtp_len, r.rtp.size()) << "record not whole";
    return r;
}

inline uint32_t rtp_ts(const Bytes& rtp)
{
    // Bytes 4 to 7 of the fixed RTP header, read big-endian.
    return (uint32_t{rtp[4]} << 24) | (uint32_t{rtp[5]} << 16) | (uint32_t{rtp[6]} << 8) | rtp[7];
}

inline int rtp_pt(const Bytes& rtp)
{
    // The marker bit is masked off, leaving the seven payload-type bits.
    return rtp[1] & 0x7F;
}

// The NAL unit an H.264 packet run carries (single unit or FU-A).
inline Bytes rebuild_nal(const std::vector<Record>& recs)
{
    Bytes nal;
    for (const Record& r : recs) {
        // Skips the 12-byte fixed RTP header; no CSRC list or header extension is expected.
        const uint8_t* p = r.rtp.data() + 12;
        const size_t n = r.rtp.size() - 12;
        // Type 28 is FU-A; any other type is a whole unit, which replaces what was built so far.
        if ((p[0] & 0x1F) != 28) {
            nal.assign(p, p + n);
            continue;
        }
        // On a start fragment the NAL header is rebuilt from the indicator's top three bits and
        // the FU header's type bits. Example: indicator 0x7C with FU header 0x85 gives 0x65.
        if (p[1] & 0x80) {
            nal.push_back(static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F)));
        }
        // Start, middle and end fragments all append their payload after the two FU bytes.
        nal.insert(nal.end(), p + 2, p + n);
    }
    return nal;
}

// A 4-byte start code, the header byte, then len-1 filler bytes, so the unit after the start code
// is len bytes long. Example: annexb_unit(0x65, 1800) is 1804 bytes.
inline Bytes annexb_unit(uint8_t header, size_t len)
{
    Bytes f{0, 0, 0, 1, header};
    for (size_t i = 1; i < len; ++i) {
        f.push_back(static_cast<uint8_t>(i * 7 + 3));
    }
    return f;
}

// An ADTS frame of `total` bytes (header included) as the length field says.
inline Bytes adts(uint32_t total, size_t actual)
{
    // The 13-bit length is spread over bytes 3 to 5: top two bits low in byte 3, next eight in
    // byte 4, low three at the top of byte 5. Example: total 100 gives 0x40, 0x0C, 0x9F.
    Bytes f{0xFF,
            0xF1,
            0x50,
            static_cast<uint8_t>(0x40 | ((total >> 11) & 3)),
            static_cast<uint8_t>(total >> 3),
            static_cast<uint8_t>(((total & 7) << 5) | 0x1F),
            0xFC};
    // actual can differ from total, giving a frame shorter or longer than its header says.
    for (size_t i = 7; i < actual; ++i) {
        f.push_back(static_cast<uint8_t>(i));
    }
    return f;
}

class MediaSlotTest : public ::testing::Test
{
protected:
    // Two sessions exist, but only slot 0 is set up as streaming video and audio, with its request
    // ids, buffers and starting timestamps.
    void SetUp() override
    {
        P2P_CTL_S& ctl = p2p_ctl();
        ctl.maxClientCount = 2;
        ctl.inited = 1;
        ctl.sessions = std::make_unique<P2P_SESSION_S[]>(2);
        ctl.AVInfo.width[1] = 640;
        ctl.AVInfo.height[1] = 360;
        ctl.AVInfo.fps[1] = 25;
        ctl.AVInfo.audio_sample = 0;
        ctl.AVInfo.audio_channel = 0;
        ctl.AVInfo.audio_databits = 1;
        P2P_SESSION_S& s = slot();
        s.session = kHandle;
        s.status = P2P_SESSION_STREAMING;
        s.cmd = P2P_VIDEO | P2P_AUDIO;
        s.videoReqId = 41;
        s.audioReqId = 42;
        s.VideoDataLen = P2P_DEFAULT_FRAME_SIZE;
        s.pVideoData = buffer(s.VideoDataLen);
        s.pVideoRtpBuff = buffer(P2P_RTP_BUF_LEN);
        s.pAudioRtpBuff = buffer(P2P_RTP_BUF_LEN);
        s.media.vChannel = 1;
        s.media.vTimeStamp = 123456;
        s.media.aTimeStamp = 654321;
    }
    // Drops the sessions array, with slot 0 and its buffers, and zeroes the shared control block
    // so the next test starts clean.
    void TearDown() override
    {
        P2P_CTL_S& ctl = p2p_ctl();
        ctl.sessions.reset();
        ctl.maxClientCount = 0;
        ctl.AVInfo = {};
        ctl.inited = 0;
    }
    static P2P_SESSION_S& slot() { return p2p_ctl().sessions[0]; }
    // Parses each write recorded on the channel, in order; every write must be one whole record.
    std::vector<Record> sent(int channel)
    {
        std::vector<Record> out;
        for (const Bytes& b : engine_.records(channel)) {
            out.push_back(parse(b));
        }
        return out;
    }

    MemEngine engine_;
};

} // namespace mediatest
