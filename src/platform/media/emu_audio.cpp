// Audio side of the emulator: the capture timer that cuts PCM frames for the
// input channels, decoded frames reaching the bound output channel's recording,
// and the audio test controls.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/device_path.h"
#include "platform/media/emu_state.h"
#include "platform/media/mpi_emu.h"
#include "platform/media/mpi_emu_audio.h"
#include "platform/plat_log.h"

namespace mpi_emu
{

namespace
{

std::chrono::microseconds FramePeriod(const AIO_ATTR_S& a)
{
    return std::chrono::microseconds(static_cast<long long>(a.u32PtNumPerFrm) * 1000000 / a.enSamplerate);
}

// The channel captures now: system up, device and channel enabled, frames kept
// for the user, a PCM file it can play.
bool AiCaptures(const Emu& e, AUDIO_DEV dev, AI_CHN chn)
{
    const MpiEmuAiDev& d = e.audio.ai[dev];
    return e.sys_up && d.enabled && d.chn[chn].enabled && d.chn[chn].param.u32UsrFrmDepth > 0 &&
           !e.ai_stall && e.pcm != nullptr && d.attr.enBitwidth == AUDIO_BIT_WIDTH_16 &&
           d.attr.enSoundmode == AUDIO_SOUND_MODE_MONO;
}

// Cuts the channel's next frame from the PCM file (looping at its end),
// recorded up to `at`.
void CaptureFrame(Emu& e, AUDIO_DEV dev, AI_CHN chn, std::chrono::steady_clock::time_point at)
{
    MpiEmuAiChn& pub = e.audio.ai[dev].chn[chn];
    AiQueue& q = e.ai_q[dev][chn];
    const std::vector<HI_U8>& pcm = e.pcm->bytes;
    std::vector<HI_U8> frame(static_cast<size_t>(e.audio.ai[dev].attr.u32PtNumPerFrm) * 2);
    for (size_t i = 0; i < frame.size();) {
        if (q.pos >= pcm.size()) {
            q.pos = 0;
        }
        const size_t n = std::min(frame.size() - i, pcm.size() - q.pos);
        std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(q.pos), n,
                    frame.begin() + static_cast<std::ptrdiff_t>(i));
        i += n;
        q.pos += n;
    }
    q.frames.push_back({std::move(frame), SteadyUs(at)});
    ++pub.delivered;
    if (q.frames.size() > pub.param.u32UsrFrmDepth) {
        q.frames.pop_front(); // overrun: the oldest frame is lost
        ++pub.dropped;
    }
    e.audio_cv.notify_all();
}

} // namespace

void AiCatchUp(Emu& e, AUDIO_DEV d, AI_CHN c, std::chrono::steady_clock::time_point now)
{
    if (!e.audio_paced || !AiCaptures(e, d, c)) {
        return;
    }
    AiQueue& q = e.ai_q[d][c];
    const auto period = FramePeriod(e.audio.ai[d].attr);
    const auto depth = static_cast<int>(e.audio.ai[d].chn[c].param.u32UsrFrmDepth);
    if (q.next_due == std::chrono::steady_clock::time_point{}) {
        q.next_due = now + period; // the first frame takes one frame time to record
    } else if (q.frames.empty() && q.next_due < now - 4 * period) {
        q.next_due = now; // fell far behind (debugger, loaded host): do not burst
    } else if (q.next_due < now - depth * period) {
        q.next_due = now - depth * period; // what the channel's buffer keeps
    }
    while (q.next_due <= now) {
        CaptureFrame(e, d, c, q.next_due);
        q.next_due += period;
    }
}

void AiCatchUpAll(Emu& e)
{
    const auto now = std::chrono::steady_clock::now();
    for (AUDIO_DEV d = 0; d < AI_DEV_MAX_NUM; ++d) {
        for (AI_CHN c = 0; c < AI_MAX_CHN_NUM; ++c) {
            AiQueue& q = e.ai_q[d][c];
            if (!AiCaptures(e, d, c)) {
                q.next_due = {}; // capture that starts again records its first frame first
            } else if (e.audio_paced) {
                AiCatchUp(e, d, c, now);
            } else {
                AiTopUp(e, d, c);
            }
            ReadyFdSet(q.fd, !q.frames.empty(),
                       e.audio_paced ? q.next_due : std::chrono::steady_clock::time_point{});
        }
    }
}

namespace
{

// Where decoder channel chn plays: the output channel it is bound to, when that
// channel is enabled on an enabled device.
FILE* PlayingOutput(Emu& e, ADEC_CHN chn, MpiEmuAoChn** ao)
{
    for (const Bind& b : e.binds) {
        if (b.src.enModId != HI_ID_ADEC || b.src.s32ChnId != chn || b.dst.enModId != HI_ID_AO) {
            continue;
        }
        const AUDIO_DEV dev = b.dst.s32DevId;
        const AO_CHN c = b.dst.s32ChnId;
        if (dev < 0 || dev >= AO_DEV_MAX_NUM || c < 0 || c >= AO_MAX_CHN_NUM || !e.audio.ao[dev].enabled ||
            !e.audio.ao[dev].chn[c].enabled) {
            return nullptr;
        }
        FILE*& rec = e.ao_rec[dev][c];
        if (rec == nullptr) {
            const std::string path = mpi_emu_ao_file(dev, c);
            plat_mkdirs(MPI_EMU_CALL_DIR);
            rec = plat_fopen(path.c_str(), "ab");
            if (rec == nullptr) {
                PLAT_ERR("mpi emulator: cannot record audio output to %s", path.c_str());
                return nullptr;
            }
        }
        *ao = &e.audio.ao[dev].chn[c];
        return rec;
    }
    return nullptr;
}

} // namespace

bool SampleRateOk(HI_S32 rate)
{
    static const HI_S32 kRates[] = {8000,  11025, 12000, 16000, 22050, 24000,
                                    32000, 44100, 48000, 64000, 96000};
    return std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates);
}

bool AioAttrOk(const AIO_ATTR_S& a)
{
    return SampleRateOk(a.enSamplerate) && a.enBitwidth >= AUDIO_BIT_WIDTH_8 &&
           a.enBitwidth <= AUDIO_BIT_WIDTH_24 && a.enWorkmode >= AIO_MODE_I2S_MASTER &&
           a.enWorkmode <= AIO_MODE_PCM_MASTER_NSTD &&
           (a.enSoundmode == AUDIO_SOUND_MODE_MONO || a.enSoundmode == AUDIO_SOUND_MODE_STEREO) &&
           a.u32FrmNum >= 2 && a.u32FrmNum <= MAX_AUDIO_FRAME_NUM && a.u32PtNumPerFrm >= 80 &&
           a.u32PtNumPerFrm <= MAX_AUDIO_POINT_NUM && a.u32ChnCnt >= 1 && a.u32ChnCnt <= 16 &&
           a.enI2sType >= AIO_I2STYPE_INNERCODEC && a.enI2sType <= AIO_I2STYPE_EXTERN;
}

int AiFd(Emu& e, AUDIO_DEV dev, AI_CHN chn)
{
    return ReadyFdOpen(e.ai_q[dev][chn].fd);
}

void AiTopUp(Emu& e, AUDIO_DEV dev, AI_CHN chn)
{
    if (!e.audio_paced && e.ai_q[dev][chn].frames.empty() && AiCaptures(e, dev, chn)) {
        CaptureFrame(e, dev, chn, std::chrono::steady_clock::now());
    }
}

void AiDrop(Emu& e, AUDIO_DEV dev, AI_CHN chn)
{
    e.ai_q[dev][chn].frames.clear();
}

void PlayWaitingAudio(Emu& e)
{
    bool freed = false;
    for (ADEC_CHN c = 0; c < ADEC_MAX_CHN_NUM; ++c) {
        auto& waiting = e.adec_waiting[c];
        MpiEmuAoChn* ao = nullptr;
        FILE* rec = waiting.empty() ? nullptr : PlayingOutput(e, c, &ao);
        if (rec == nullptr) {
            continue;
        }
        for (const auto& pcm : waiting) {
            if (std::fwrite(pcm.data(), 1, pcm.size(), rec) != pcm.size()) {
                PLAT_ERR("mpi emulator: audio output recording: %s", std::strerror(errno));
            }
            ++ao->frames_played;
            ao->bytes_played += pcm.size();
        }
        std::fflush(rec);
        waiting.clear();
        e.audio.adec[c].frames_waiting = 0;
        freed = true;
    }
    if (freed) {
        e.audio_cv.notify_all();
    }
}

void DestroyAudio(Emu& e)
{
    for (AUDIO_DEV d = 0; d < AI_DEV_MAX_NUM; ++d) {
        for (AI_CHN c = 0; c < AI_MAX_CHN_NUM; ++c) {
            AiDrop(e, d, c);
            AiQueue& q = e.ai_q[d][c];
            const ReadyFd fd = q.fd;
            // A frame taken before the teardown may still be read by its
            // taker (as an encoder pack is): its bytes stay until its next take.
            std::vector<HI_U8> held = std::move(q.held);
            q = AiQueue{};
            q.fd = fd;
            q.held = std::move(held);
        }
    }
    const MpiEmuAcodec codec = e.audio.acodec; // the codec driver is not part of the platform
    e.audio = MpiEmuAudio{};
    e.audio.acodec = codec;
    for (auto& w : e.adec_waiting) {
        w.clear();
    }
    ++e.audio_generation;
    e.audio_cv.notify_all();
}

void ResetAudio(Emu& e)
{
    DestroyAudio(e);
    e.audio.acodec = {};
    for (AUDIO_DEV d = 0; d < AO_DEV_MAX_NUM; ++d) {
        for (AO_CHN c = 0; c < AO_MAX_CHN_NUM; ++c) {
            if (e.ao_rec[d][c] != nullptr) {
                std::fclose(e.ao_rec[d][c]);
                e.ao_rec[d][c] = nullptr;
            }
            std::remove(plat_device_path(mpi_emu_ao_file(d, c)).c_str());
        }
    }
    e.pcm = nullptr;
    e.pcm_file.clear();
    e.audio_paced = true;
    e.ai_stall = false;
}

void LoadPcm(Emu& e)
{
    const std::string path = e.pcm_file.empty() ? plat_device_path(MPI_EMU_PCM_FILE) : e.pcm_file;
    e.pcm = load_stream_fixture(path, true);
    if (e.pcm == nullptr) {
        PLAT_ERR("mpi emulator: no PCM file %s; audio input captures nothing", path.c_str());
    }
}

} // namespace mpi_emu

using namespace mpi_emu;

MpiEmuAudio mpi_emu_audio()
{
    Emu& e = E();
    std::lock_guard<std::mutex> lk(e.mu);
    // Frames are cut when someone looks: the counts shown include what the
    // chip recorded by now.
    AiCatchUpAll(e);
    return e.audio;
}

void mpi_emu_set_pcm_file(const std::string& host_path)
{
    std::lock_guard<std::mutex> lk(E().mu);
    E().pcm_file = host_path;
}

void mpi_emu_set_audio_paced(bool paced)
{
    std::lock_guard<std::mutex> lk(E().mu);
    Emu& e = E();
    AiCatchUpAll(e);
    e.audio_paced = paced;
    AiCatchUpAll(e);
}

void mpi_emu_set_ai_stall(bool stall)
{
    std::lock_guard<std::mutex> lk(E().mu);
    Emu& e = E();
    AiCatchUpAll(e);
    e.ai_stall = stall;
    AiCatchUpAll(e); // an input that comes back has a frame ready again
}

std::string mpi_emu_ao_file(AUDIO_DEV dev, AO_CHN chn)
{
    char path[64];
    std::snprintf(path, sizeof path, MPI_EMU_AO_FILE_FMT, dev, chn);
    return path;
}
