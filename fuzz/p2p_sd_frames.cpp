// links: rtc device cloud device_core media p2p base platform
// Stored frames from the SD services: the first byte picks the path
// (playback H.264, playback H.265, playback AAC, download with the next four
// bytes as the stored size); the rest is the frame. Every frame is packed into
// the 1378-byte output buffers or the download buffer without a write
// outside them, and every record written is whole.
#include "rtc/transfer/media/download.h"
#include "rtc/transfer/media/live_sender.h"
#include "rtc/transfer/media/media_seams.h"
#include "rtc/transfer/media/playback.h"
#include "rtc/transfer/transfer_internal.h"
#include "wifi_hwl_stubs.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

constexpr UINT_T kDlBuff = 4096 + P2P_DL_HEAD_LEN;

int fuzz_check(int, int, uint32_t* send_used, uint32_t* recv_used)
{
    *send_used = 0;
    *recv_used = 0;
    return 0;
}

// Records of channels 1 and 2 must carry their RTP length in the head.
int fuzz_send(int, int channel, const void* buf, int len, int)
{
    if (channel == 1 || channel == 2) {
        const auto* p = static_cast<const uint8_t*>(buf);
        uint32_t ext = 0;
        std::memcpy(&ext, p + 16, 4);
        const int head = ext == 8 ? 36 : 28;
        uint32_t rtp = 0;
        std::memcpy(&rtp, p + head - 4, 4);
        if (len > static_cast<int>(P2P_RTP_BUF_LEN) || static_cast<int>(rtp) != len - head) {
            __builtin_trap();
        }
    }
    return len;
}

int fuzz_recv(int, int, void*, int* len, int)
{
    *len = 0;
    return -3;
}

VOID_T fuzz_sleep(UINT_T) {}

// The session's buffers are made once and lent to each input's session (the
// video buffer alone is 300 KB): taken back before the session goes.
SlotBuffer buffer(size_t n)
{
    return SlotBuffer(static_cast<BYTE_T*>(std::calloc(n, 1)));
}

struct Buffers {
    SlotBuffer video = buffer(P2P_DEFAULT_FRAME_SIZE);
    SlotBuffer video_rtp = buffer(P2P_RTP_BUF_LEN);
    SlotBuffer audio_rtp = buffer(P2P_RTP_BUF_LEN);
    SlotBuffer dl = buffer(kDlBuff);
};

Buffers& buffers()
{
    static Buffers b;
    return b;
}

int fuzz_room(int, int, int)
{
    return 1; // the loop's writes: one record at a time
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static const TRANSFER_DATA_CALLS_S calls{fuzz_check, fuzz_send, fuzz_recv, fuzz_room};
    transfer_set_data_calls(&calls);
    TRANSFER_ENGINE_OPS_S ops = *transfer_engine_ops();
    ops.send_data = fuzz_send;
    transfer_set_engine_ops(&ops);
    transfer_set_media_time_hooks(fuzz_sleep, nullptr);
    P2P_CTL_S& ctl = p2p_ctl();
    ctl.inited = 1;
    ctl.maxClientCount = 1;
    ctl.sessions = std::make_unique<P2P_SESSION_S[]>(1);
    P2P_SESSION_S& s = ctl.sessions[0];
    s.session = 5;
    s.status = P2P_SESSION_STREAMING;
    s.cmd = P2P_PB_VIDEO | P2P_PB_AUDIO;
    s.VideoDataLen = P2P_DEFAULT_FRAME_SIZE;
    Buffers& b = buffers();
    s.pVideoData = SlotBuffer(b.video.get());
    s.pVideoRtpBuff = SlotBuffer(b.video_rtp.get());
    s.pAudioRtpBuff = SlotBuffer(b.audio_rtp.get());
    s.dlBuffLen = kDlBuff;
    s.dlBuff = SlotBuffer(b.dl.get());
    // An exact-size copy, so any read past the frame is seen.
    std::vector<uint8_t> frame(data + 1, data + size);
    const auto len = static_cast<UINT_T>(frame.size());
    switch (data[0] % 4) {
    case 0:
    case 1: {
        TRANSFER_VIDEO_FRAME_S vf{data[0] % 4 == 1 ? RAVU_CODEC_VIDEO_H265 : RAVU_CODEC_VIDEO_H264,
                                  static_cast<UINT_T>(data[0] >> 7),
                                  frame.data(),
                                  len,
                                  0,
                                  1};
        ravu_ipc_playback_send_video_frame(0, &vf);
        break;
    }
    case 2: {
        TRANSFER_AUDIO_FRAME_S af{RAVU_CODEC_AUDIO_AAC_ADTS, 8000, 16, 0, frame.data(), len, 0, 1, nullptr};
        ravu_ipc_playback_send_audio_frame(0, &af);
        break;
    }
    default: {
        if (frame.size() < 4) {
            break;
        }
        UINT_T stored = 0;
        std::memcpy(&stored, frame.data(), 4);
        std::vector<uint8_t> body(frame.begin() + 4, frame.end());
        STORAGE_FRAME_HEAD_S head{1, stored, 0, 0};
        // The service's contract: `size` bytes behind data.
        body.resize(std::min<size_t>(stored, kDlBuff + 64));
        if (stored <= body.size()) {
            ravu_ipc_4_app_download_data(0, &head, body.data());
        }
        break;
    }
    }
    // Lent, not owned: the session must not free them. (A path that swapped
    // in a buffer of its own would leave it behind, and the leak check says so.)
    for (SlotBuffer* slot : {&s.pVideoData, &s.pVideoRtpBuff, &s.pAudioRtpBuff, &s.dlBuff}) {
        (void)slot->release();
    }
    ctl.sessions.reset();
    ctl.maxClientCount = 0;
    ctl.inited = 0;
    transfer_set_data_calls(nullptr);
    transfer_set_engine_ops(nullptr);
    transfer_set_media_time_hooks(nullptr, nullptr);
    return 0;
}
