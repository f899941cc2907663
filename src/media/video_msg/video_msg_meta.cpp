// The video message's media header and content key.
#include "media/media_types.h"
#include "media/video_msg/ravu_ipc_video_msg.h"
#include "platform/secure_random.h"

#include <cstring>

const BYTE_T VIDEO_MSG_IV[16] = {0x7d, 0x3f, 0x90, 0xa2, 0xc6, 0xe1, 0x4b, 0x85,
                                 0xd9, 0x02, 0x7e, 0x6f, 0xa1, 0xc3, 0xb5, 0x48};

namespace
{

// Little-endian: 0x01020304 becomes 04 03 02 01, and a negative value keeps its two's-complement
// bits.
void put_i32(BYTE_T* p, INT_T v)
{
    const auto u = static_cast<UINT_T>(v);
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<BYTE_T>(u >> (8 * i));
    }
}

} // namespace

// Layout: the value 1 at offset 0; main-video codec, fps, width, height and frame count at 4 to 20
// (all zero for audio only); audio codec, databits, channel and sample rate at 24 to 36; the iv at
// 40 to 55.
VOID_T video_msg_meta(BYTE_T out[VIDEO_MSG_META_LEN], const IPC_MEDIA_INFO_S* media, MESSAGE_E type,
                      INT_T frameNum, const BYTE_T iv[16])
{
    const bool video = type != MSG_AUDIO_ONLY;
    const int v = E_CHANNEL_VIDEO_MAIN;
    const int a = E_CHANNEL_AUDIO;
    put_i32(out, 1);
    put_i32(out + 4, video ? static_cast<INT_T>(media->video_codec[v]) : 0);
    put_i32(out + 8, video ? static_cast<INT_T>(media->video_fps[v]) : 0);
    put_i32(out + 12, video ? static_cast<INT_T>(media->video_width[v]) : 0);
    put_i32(out + 16, video ? static_cast<INT_T>(media->video_height[v]) : 0);
    put_i32(out + 20, video ? frameNum : 0);
    put_i32(out + 24, static_cast<INT_T>(media->audio_codec[a]));
    put_i32(out + 28, static_cast<INT_T>(media->audio_databits[a]));
    put_i32(out + 32, static_cast<INT_T>(media->audio_channel[a]));
    put_i32(out + 36, static_cast<INT_T>(media->audio_sample[a]));
    std::memcpy(out + 40, iv, 16);
}

OPERATE_RET video_msg_new_key(CHAR_T key[17])
{
    static constexpr char kHex[] = "0123456789abcdef";
    BYTE_T r[16];
    if (plat_random_bytes(r, sizeof(r)) != 0) {
        return OPRT_COM_ERROR;
    }
    // 256 is a multiple of 16: the low four bits of a random byte are uniform.
    for (int i = 0; i < 16; ++i) {
        key[i] = kHex[r[i] & 0x0f];
    }
    key[16] = '\0';
    // The random bytes are wiped from the stack once the key is built.
    std::memset(r, 0, sizeof(r));
    return OPRT_OK;
}
