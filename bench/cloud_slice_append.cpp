// links: media device_core cloud base platform OpenSSL::Crypto GTest::gtest
// Frames of the 720p clip and the tone appended into a cloud slice (I-frames
// and audio encrypted, P-frames copied, intactness checked against the ring)
// against bare EVP AES-128-CBC of the same I-frames and audio plus memcpy of
// the P-frames, in the same run. Goal: at most 1.3x.
#include "../fuzz/wifi_hwl_stubs.h"
#include "common/media_fixtures.h"
#include "media/cloud_storage/cloud_storage_slice.h"
#include "media/h264_units.h"
#include "media/ring/ring_buffer.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace
{

constexpr size_t kFrames = 100; // 4 s of video and audio

// Holds the first kFrames video access units and audio frames as the ring returns them,
// alternating video then audio. bytes sums only the pairs that were kept.
struct Feed {
    std::vector<Ring_Buffer_Node_S> nodes;
    size_t bytes = 0;
    Feed()
    {
        const std::string d =
            ravu_test::make_media_fixtures("media_fixtures", {"rec_1280x720_30s.h264", "rec_tone_30s.pcm"});
        const auto units = ringtest::split_access_units(ringtest::read_file(d + "/rec_1280x720_30s.h264"));
        const std::string pcm = ringtest::read_file(d + "/rec_tone_30s.pcm");
        ravu_ipc_ring_buffer_init(E_CHANNEL_VIDEO_MAIN, 2048, 25, 10, nullptr);
        ravu_ipc_ring_buffer_init(E_CHANNEL_AUDIO, 125, 25, 10, nullptr);
        // 300000 bytes, the same bound that the 300016-byte enc buffer below covers.
        ravu_ipc_ring_buffer_set_max_frame_size(E_CHANNEL_VIDEO_MAIN, 300000);
        // Stops early if the clip has fewer units than kFrames.
        for (size_t k = 0; k < kFrames && k < units.size(); ++k) {
            const auto& au = units[k];
            ravu_ipc_ring_buffer_append_data(E_CHANNEL_VIDEO_MAIN, au.bytes.data(),
                                             static_cast<UINT_T>(au.bytes.size()),
                                             au.idr ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, k);
            // Audio is taken as 320-byte frames at offset k*320, so frame 99 starts at byte 31680.
            // pts is the frame index.
            ravu_ipc_ring_buffer_append_data(E_CHANNEL_AUDIO,
                                             reinterpret_cast<const BYTE_T*>(pcm.data() + k * 320), 320,
                                             E_AUDIO_FRAME, k);
            const Ring_Buffer_Node_S* v =
                ravu_ipc_ring_buffer_get_video_frame(E_CHANNEL_VIDEO_MAIN, 1, FALSE);
            const Ring_Buffer_Node_S* a = ravu_ipc_ring_buffer_get_audio_frame(E_CHANNEL_AUDIO, 1, FALSE);
            // A pair is dropped when either read fails, which keeps nodes alternating and bytes
            // consistent with them.
            if (v != nullptr && a != nullptr) {
                nodes.push_back(*v);
                nodes.push_back(*a);
                bytes += v->size + a->size;
            }
        }
    }
};

const Feed& feed()
{
    static const Feed f;
    return f;
}

const BYTE_T kKey[16] = {'b', 'e', 'n', 'c', 'h', '-', 'c', 'l', 'o', 'u', 'd', '-', 'k', 'e', 'y', '!'};

void BM_SliceAppend(benchmark::State& state)
{
    const Feed& f = feed();
    // Room for the raw media plus 64 bytes per node plus 1024 spare; 200 nodes add 12800 + 1024.
    std::vector<BYTE_T> buf(f.bytes + 64 * f.nodes.size() + 1024);
    // 300016 is the largest frame, 300000, plus one 16-byte AES block of padding.
    std::vector<BYTE_T> enc(300016);
    CLOUD_SLICE_S s{};
    s.buffer = buf.data();
    s.size = static_cast<UINT_T>(buf.size());
    s.encOut = enc.data();
    s.encOutSize = static_cast<UINT_T>(enc.size());
    std::memcpy(s.key, kKey, 16);
    std::memcpy(s.iv, CLOUD_SLICE_DEFAULT_IV, 16);
    for (auto _ : state) {
        // The reset makes every pass fill the slice from its start, so iterations do equal work.
        cloud_slice_reset(&s);
        for (const auto& n : f.nodes) {
            if (cloud_slice_append(&s, &n, nullptr) != 0) {
                state.SkipWithError("append failed");
                return;
            }
        }
        benchmark::DoNotOptimize(buf.data());
    }
    // Counts raw media bytes, not the encrypted or framed output.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

void BM_BareEvpAndMemcpy(benchmark::State& state)
{
    const Feed& f = feed();
    std::vector<BYTE_T> buf(f.bytes + 64 * f.nodes.size() + 1024);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        size_t pos = 0;
        for (const auto& n : f.nodes) {
            // P-frames are copied behind a 24-byte gap; I-frames and audio fall through to
            // encryption.
            if (n.type == E_VIDEO_PB_FRAME) {
                std::memcpy(buf.data() + pos + 24, n.rawData, n.size);
                pos += 24 + n.size;
                continue;
            }
            int a = 0;
            int b = 0;
            // CBC restarts from CLOUD_SLICE_DEFAULT_IV for every frame.
            EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, CLOUD_SLICE_DEFAULT_IV);
            EVP_EncryptUpdate(ctx, buf.data() + pos + 24, &a, n.rawData, static_cast<int>(n.size));
            EVP_EncryptFinal_ex(ctx, buf.data() + pos + 24 + a, &b);
            // Advances by the ciphertext length, which EVP's default padding rounds up to the next
            // full block: 320 bytes of audio become 336.
            pos += 24 + static_cast<size_t>(a + b);
        }
        benchmark::DoNotOptimize(buf.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

BENCHMARK(BM_SliceAppend);
BENCHMARK(BM_BareEvpAndMemcpy);

} // namespace
