#include "app/media/media_handoff.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "app/controller/app_state.h"
#include "app/controller/cloud_status.h"
#include "base/log/log.h"
#include "capture/capture_hooks.h"
#include "capture/sample_comm.h"
#include "media/codec/g711_codec.h"
#include "media/media_types.h"
#include "media/ring/ring_buffer.h"
#include "platform/device_path.h"
#include "platform/media/mpi_adec.h"
#include "platform/media/mpi_venc.h"

namespace
{

constexpr UCHAR_T kG711Ulaw = 1;

struct BlackFrame {
    bool loaded = false;
    std::vector<BYTE_T> data; // empty: none usable
};

struct HandoffCtl {
    IPC_MEDIA_INFO_S media_info{};
    // The hold re-sends black frames up to 50 times a second: read each file once.
    std::mutex black_lock;
    std::array<BlackFrame, 2> black;
    // A channel whose last frame was black takes the picture back only from
    // an IDR: a P-frame would be decoded against the black frame.
    std::array<std::atomic<bool>, 2> after_black{};
    std::array<std::atomic<bool>, 2> idr_asked{};
};
HandoffCtl s_handoff;

const char* BlackFramePath(HI_S32 channel)
{
    // Each channel's own size: a stream that changed size at every black frame
    // would re-initialise decoders and break recordings.
    return channel == 0 ? BLACK_FRAME_720P : BLACK_FRAME_360P;
}

void LoadBlackFrame(HI_S32 channel, BlackFrame* bf)
{
    bf->loaded = true;
    const char* path = BlackFramePath(channel);
    FILE* f = plat_fopen(path, "rb");
    if (f == nullptr) {
        PR_ERR("black frame %s missing", path);
        return;
    }
    std::vector<BYTE_T> data(BLACK_FRAME_MAX + 1);
    const size_t n = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    if (n > BLACK_FRAME_MAX) {
        PR_ERR("black frame %s longer than %d bytes: refused", path, BLACK_FRAME_MAX);
        return;
    }
    data.resize(n);
    bf->data = std::move(data);
}

} // namespace

VOID_T IPC_APP_Set_Media_Info(VOID_T)
{
    IPC_MEDIA_INFO_S& m = s_handoff.media_info;
    m = IPC_MEDIA_INFO_S{};
    struct Video {
        INT_T chn;
        UINT_T bitrate;
        UINT_T width;
        UINT_T height;
    };
    for (const Video& v :
         {Video{E_CHANNEL_VIDEO_MAIN, 1024, 1280, 720}, Video{E_CHANNEL_VIDEO_SUB, 512, 640, 360}}) {
        m.channel_enable[v.chn] = TRUE;
        m.video_fps[v.chn] = 25;
        m.video_gop[v.chn] = 25;
        m.video_bitrate[v.chn] = v.bitrate;
        m.video_width[v.chn] = v.width;
        m.video_height[v.chn] = v.height;
        m.video_freq[v.chn] = 90000;
        m.video_codec[v.chn] = RAVU_CODEC_VIDEO_H264;
    }
    m.channel_enable[E_CHANNEL_AUDIO] = TRUE;
    m.audio_codec[E_CHANNEL_AUDIO] = RAVU_CODEC_AUDIO_PCM;
    m.audio_fps[E_CHANNEL_AUDIO] = 25;
    m.audio_sample[E_CHANNEL_AUDIO] = 8000;
    m.audio_databits[E_CHANNEL_AUDIO] = 16;
    m.audio_channel[E_CHANNEL_AUDIO] = 0;
}

const IPC_MEDIA_INFO_S* IPC_APP_Get_Media_Info(VOID_T)
{
    return &s_handoff.media_info;
}

INT_T RAVU_APP_Init_Ring_Buffer(VOID_T)
{
    const IPC_MEDIA_INFO_S& m = s_handoff.media_info;
    RAVU_APP_Wake_Capture_On_Read();
    for (INT_T chn = 0; chn < E_CHANNEL_MAX; ++chn) {
        if (!m.channel_enable[chn]) {
            continue;
        }
        OPERATE_RET ret = OPRT_OK;
        if (chn == E_CHANNEL_AUDIO) {
            ret = ravu_ipc_ring_buffer_init(chn, m.audio_sample[chn] * m.audio_databits[chn] / 1024,
                                            m.audio_fps[chn], 0, nullptr);
        } else {
            ret = ravu_ipc_ring_buffer_init(chn, m.video_bitrate[chn], m.video_fps[chn], 0, nullptr);
        }
        if (ret != OPRT_OK) {
            PR_ERR("ring channel %d: %d", chn, ret);
            return -3;
        }
    }
    return 0;
}

namespace
{

HI_S32 Append(HI_S32 channel, const MEDIA_FRAME_S* frame)
{
    if (frame == nullptr || GetMqttStatus() == 0) {
        return 0; // nobody can watch before the cloud link is up
    }
    return ravu_ipc_ring_buffer_append_data(channel, frame->p_buf, frame->size, frame->type, frame->pts);
}

bool IsVideo(HI_S32 channel)
{
    return channel == E_CHANNEL_VIDEO_MAIN || channel == E_CHANNEL_VIDEO_SUB;
}

} // namespace

HI_S32 RAVU_APP_Put_Frame(HI_S32 channel, MEDIA_FRAME_S* frame)
{
    if (frame != nullptr && IsVideo(channel) && s_handoff.after_black[static_cast<size_t>(channel)].load()) {
        const auto c = static_cast<size_t>(channel);
        if (frame->type != E_VIDEO_I_FRAME) {
            // Black until the encoder's next IDR, asked for once.
            if (!s_handoff.idr_asked[c].exchange(true)) {
                HI_MPI_VENC_RequestIDR(channel, HI_TRUE);
            }
            SendBlackScreen(channel);
            return 0;
        }
        s_handoff.after_black[c] = false;
    }
    return Append(channel, frame);
}

HI_VOID SendBlackScreen(HI_S32 channel)
{
    if (!IsVideo(channel)) {
        return;
    }
    std::lock_guard<std::mutex> guard(s_handoff.black_lock);
    BlackFrame& bf = s_handoff.black[static_cast<size_t>(channel)];
    if (!bf.loaded) {
        LoadBlackFrame(channel, &bf);
    }
    if (bf.data.empty()) {
        return;
    }
    // The encoder's frames are stamped on this clock: a black frame stamped on
    // another (the device's, once set from the cloud) makes the stamps jump
    // where the picture comes back, and a player halts for the jump.
    const UINT64_T now_us = SAMPLE_COMM_SYS_WallClockUs();
    MEDIA_FRAME_S frame{E_VIDEO_I_FRAME, bf.data.data(), static_cast<UINT_T>(bf.data.size()), now_us, now_us};
    if (Append(channel, &frame) == OPRT_OK && GetMqttStatus() != 0) {
        const auto c = static_cast<size_t>(channel);
        if (!s_handoff.after_black[c].exchange(true)) {
            s_handoff.idr_asked[c] = false;
        }
    }
}

VOID_T BlackFrameCacheReset(VOID_T)
{
    std::lock_guard<std::mutex> guard(s_handoff.black_lock);
    s_handoff.black = {};
    for (size_t c = 0; c < s_handoff.after_black.size(); ++c) {
        s_handoff.after_black[c] = false;
        s_handoff.idr_asked[c] = false;
    }
}

VOID_T RAVU_APP_Rev_Audio_CB(const TRANSFER_AUDIO_FRAME_S* p_audio_frame, UINT_T, UINT_T, UINT_T)
{
    if (p_audio_frame == nullptr || p_audio_frame->p_audio_buf == nullptr) {
        return;
    }
    // A longer frame is cut: the PCM block never exceeds 1280 bytes.
    const UINT_T len =
        p_audio_frame->buf_len < TALKBACK_ULAW_MAX ? p_audio_frame->buf_len : TALKBACK_ULAW_MAX;
    std::array<UCHAR_T, TALKBACK_ULAW_MAX * 2> pcm{};
    UINT_T out = 0;
    if (ravu_g711_decode(kG711Ulaw, p_audio_frame->p_audio_buf, len, pcm.data(), &out) != 0 || out == 0) {
        return;
    }
    AUDIO_STREAM_S stream{};
    stream.pStream = pcm.data();
    stream.u32Len = out;
    HI_MPI_ADEC_SendStream(0, &stream, HI_TRUE);
}

VOID_T __RAVU_APP_rev_audio_cb(TRANSFER_AUDIO_FRAME_S* p_audio_frame, UINT_T)
{
    if (p_audio_frame == nullptr) {
        return;
    }
    RAVU_APP_Rev_Audio_CB(p_audio_frame, p_audio_frame->audio_sample, p_audio_frame->audio_databits,
                          p_audio_frame->audio_channel);
}
