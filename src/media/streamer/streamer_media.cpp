// The streamer's view of the application's media description: the four
// stream kinds it can send, each from its ring channel.
#include "media/ipc_media_info.h"
#include "media/media_types.h"
#include "media/streamer/tstreamer.h"

// Fills the kinds in kind_index order: 0 audio, then main, sub and third video. Each entry follows
// the field order codec, width, height, fps, sample, databits, so audio leaves the picture fields
// zero and video leaves sample and databits zero.
OPERATE_RET streamer_media_from_ipc(const IPC_MEDIA_INFO_S* ipc, STREAMER_MEDIA_INFO_S* out)
{
    if (ipc == nullptr || out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *out = STREAMER_MEDIA_INFO_S{};
    const INT_T a = E_CHANNEL_AUDIO;
    out->kind[0] = {
        static_cast<UINT_T>(ipc->audio_codec[a]), 0, 0, 0, ipc->audio_sample[a], ipc->audio_databits[a]};
    constexpr INT_T kVideo[3] = {E_CHANNEL_VIDEO_MAIN, E_CHANNEL_VIDEO_SUB, E_CHANNEL_VIDEO_3RD};
    for (INT_T i = 0; i < 3; ++i) {
        const INT_T v = kVideo[i];
        out->kind[i + 1] = {static_cast<UINT_T>(ipc->video_codec[v]),
                            ipc->video_width[v],
                            ipc->video_height[v],
                            ipc->video_fps[v],
                            0,
                            0};
    }
    // The video frequency is taken from the main channel only.
    out->videoFreq = ipc->video_freq[E_CHANNEL_VIDEO_MAIN];
    return OPRT_OK;
}
