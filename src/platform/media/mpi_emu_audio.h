// Audio controls of the host media-platform emulator, for tests and host runs.
//
// Audio input channels deliver frames of 16-bit mono PCM cut one after another
// from a raw PCM file (looping at its end), one frame every u32PtNumPerFrm /
// enSamplerate seconds once the device and channel are enabled and the channel's
// user frame depth is above 0. Voice processing and resampling are accepted and
// recorded, not applied. An audio decoder channel decodes each frame it is sent
// (pass-through PCM, G.711 A-law or u-law) and plays it on the audio output
// channel it is bound to; an output channel appends what it plays to its
// recording file. The "/dev/acodec" driver keeps the settings it was given.
#pragma once

#include <array>
#include <string>

#include "platform/media/acodec.h"
#include "platform/media/mpi_adec.h"
#include "platform/media/mpi_aio.h"

// Device path of the PCM file audio input reads unless mpi_emu_set_pcm_file chose one.
#define MPI_EMU_PCM_FILE "/res/emu/8000_mono.pcm"
// Device path where audio output channel (dev, chn) records what it plays
// (16-bit little-endian samples).
#define MPI_EMU_AO_FILE_FMT "/tmp/mpi_ao%d_%d.pcm"

struct MpiEmuAiChn {
    bool enabled = false;
    AI_CHN_PARAM_S param{};
    int vqe_type = 0; // 0 none, 1 record, 2 talk
    AI_RECORDVQE_CONFIG_S record_vqe{};
    AI_TALKVQE_CONFIG_S talk_vqe{};
    AUDIO_DEV vqe_ao_dev = -1; // echo reference of talk processing
    AO_CHN vqe_ao_chn = -1;
    bool vqe_enabled = false;
    bool resample = false;
    AUDIO_SAMPLE_RATE_E resample_rate = AUDIO_SAMPLE_RATE_BUTT;
    unsigned long delivered = 0; // frames captured since the channel was enabled
    unsigned long dropped = 0;   // captured frames lost because the user depth was full
};

struct MpiEmuAiDev {
    bool attr_set = false;
    bool enabled = false;
    AIO_ATTR_S attr{};
    std::array<MpiEmuAiChn, AI_MAX_CHN_NUM> chn{};
};

struct MpiEmuAoChn {
    bool enabled = false;
    bool resample = false;
    AUDIO_SAMPLE_RATE_E resample_rate = AUDIO_SAMPLE_RATE_BUTT;
    unsigned long frames_played = 0;
    unsigned long bytes_played = 0;
};

struct MpiEmuAoDev {
    bool attr_set = false;
    bool enabled = false;
    AIO_ATTR_S attr{};
    std::array<MpiEmuAoChn, AO_MAX_CHN_NUM> chn{};
};

struct MpiEmuAdecChn {
    bool created = false;
    ADEC_CHN_ATTR_S attr{}; // pValue is not kept
    unsigned long frames_sent = 0;
    unsigned long frames_waiting = 0; // decoded, not yet played (no playing output bound)
};

struct MpiEmuAcodec {
    unsigned resets = 0;
    unsigned i2s1_fs = 0; // ACODEC_FS_E; 0 before it is set
    unsigned mixer_mic = 0;
    ACODEC_VOL_CTRL adcl_vol{};
    ACODEC_VOL_CTRL dacl_vol{};
    unsigned pd_dacr = 0;
    unsigned pd_adcr = 0;
    unsigned pd_lineinr = 0;
};

struct MpiEmuAudio {
    std::array<MpiEmuAiDev, AI_DEV_MAX_NUM> ai{};
    std::array<MpiEmuAoDev, AO_DEV_MAX_NUM> ao{};
    std::array<MpiEmuAdecChn, ADEC_MAX_CHN_NUM> adec{};
    MpiEmuAcodec acodec{};
};

// A copy of the audio state, the frames the input owes by now recorded first.
MpiEmuAudio mpi_emu_audio();

// Host path of the raw PCM file (16-bit little-endian mono) audio input reads;
// taken at the next HI_MPI_AI_Enable.
void mpi_emu_set_pcm_file(const std::string& host_path);
// Paced (default): frames come at the real pace. Unpaced: a frame is ready
// whenever the consumer has taken the last one.
void mpi_emu_set_audio_paced(bool paced);
// A stalled audio input captures nothing.
void mpi_emu_set_ai_stall(bool stall);
// Device path of the recording of audio output channel (dev, chn).
std::string mpi_emu_ao_file(AUDIO_DEV dev, AO_CHN chn);
