// The chip's inner audio codec: reset, sample rate, microphone input, the left
// converter volumes and the right-hand power-downs (mono board).
#include <fcntl.h>

#include "capture/sample_comm.h"
#include "capture/sample_comm_audio.h"
#include "platform/media/acodec.h"
#include "platform/media/device_io.h"

namespace
{

const char* kAcodecFile = "/dev/acodec";
// Both left volumes go out in an ACODEC_VOL_CTRL whose second field is 0.
const unsigned kAdcLeftVol = 4;
const unsigned kDacLeftVol = 48;

// Closes the codec device on every way out of the configuration.
class AcodecFd
{
public:
    // Takes over the descriptor from DeviceIo_Open; a negative value (failed open) is never
    // closed.
    explicit AcodecFd(int fd) : fd_(fd) {}
    ~AcodecFd()
    {
        if (fd_ >= 0) {
            DeviceIo_Close(fd_);
        }
    }
    // Copying is refused so that one descriptor cannot be closed twice.
    AcodecFd(const AcodecFd&) = delete;
    AcodecFd& operator=(const AcodecFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// 0 for a rate the codec cannot run.
unsigned CodecFs(AUDIO_SAMPLE_RATE_E rate)
{
    // A linear lookup over the eleven rates the codec accepts; the matching ACODEC_FS_E value is
    // returned as unsigned so it can be passed straight to the ioctl.
    static const struct {
        AUDIO_SAMPLE_RATE_E rate;
        ACODEC_FS_E fs;
    } kTable[] = {
        {AUDIO_SAMPLE_RATE_8000, ACODEC_FS_8000},   {AUDIO_SAMPLE_RATE_11025, ACODEC_FS_11025},
        {AUDIO_SAMPLE_RATE_12000, ACODEC_FS_12000}, {AUDIO_SAMPLE_RATE_16000, ACODEC_FS_16000},
        {AUDIO_SAMPLE_RATE_22050, ACODEC_FS_22050}, {AUDIO_SAMPLE_RATE_24000, ACODEC_FS_24000},
        {AUDIO_SAMPLE_RATE_32000, ACODEC_FS_32000}, {AUDIO_SAMPLE_RATE_44100, ACODEC_FS_44100},
        {AUDIO_SAMPLE_RATE_48000, ACODEC_FS_48000}, {AUDIO_SAMPLE_RATE_64000, ACODEC_FS_64000},
        {AUDIO_SAMPLE_RATE_96000, ACODEC_FS_96000},
    };
    for (const auto& e : kTable) {
        if (e.rate == rate) {
            return e.fs;
        }
    }
    return 0;
}

} // namespace

HI_S32 SAMPLE_INNER_CODEC_CfgAudio(AUDIO_SAMPLE_RATE_E enSample)
{
    AcodecFd fd(DeviceIo_Open(kAcodecFile, O_RDWR));
    if (fd.get() < 0) {
        SAMPLE_PRT("%s: can't open Acodec,%s", __FUNCTION__, kAcodecFile);
        return HI_FAILURE;
    }
    HI_S32 ret = HI_SUCCESS;
    // A failed reset is only logged: it does not change the result and the configuration goes on.
    if (DeviceIo_Ioctl(fd.get(), ACODEC_SOFT_RESET_CTRL, nullptr) != 0) {
        SAMPLE_PRT("Reset audio codec error");
    }
    // For example, AUDIO_SAMPLE_RATE_16000 gives ACODEC_FS_16000, while a rate missing from the
    // table gives 0 and the ioctl is skipped.
    unsigned fs = CodecFs(enSample);
    if (fs == 0) {
        SAMPLE_PRT("%s: not support enSample:%d", __FUNCTION__, enSample);
        ret = HI_FAILURE;
    } else if (DeviceIo_Ioctl(fd.get(), ACODEC_SET_I2S1_FS, &fs) != 0) {
        // An unknown rate is not sent: the driver would get an undefined value.
        SAMPLE_PRT("%s: set acodec sample rate failed", __FUNCTION__);
        ret = HI_FAILURE;
    }
    // The rate and microphone steps record a failure in ret but keep going, so later steps still
    // run.
    unsigned mixer = ACODEC_MIXER_IN1;
    if (DeviceIo_Ioctl(fd.get(), ACODEC_SET_MIXER_MIC, &mixer) != 0) {
        SAMPLE_PRT("%s: select acodec input_mode failed", __FUNCTION__);
        ret = HI_FAILURE;
    }
    ACODEC_VOL_CTRL adc = {kAdcLeftVol, 0};
    ACODEC_VOL_CTRL dac = {kDacLeftVol, 0};
    // One power-down flag serves all three right-hand power-down requests.
    unsigned powerDown = 1;
    const struct {
        unsigned long request;
        void* arg;
    } volumeSteps[] = {
        {ACODEC_SET_ADCL_VOL, &adc},      {ACODEC_SET_DACL_VOL, &dac},
        {ACODEC_SET_PD_ADCR, &powerDown}, {ACODEC_SET_PD_LINEINR, &powerDown},
        {ACODEC_SET_PD_DACR, &powerDown},
    };
    // Unlike the earlier steps, the first failure here returns at once and skips the remaining
    // requests; the AcodecFd destructor still closes the device.
    for (const auto& step : volumeSteps) {
        if (DeviceIo_Ioctl(fd.get(), step.request, step.arg) != 0) {
            SAMPLE_PRT("%s: set acodec micin volume failed", __FUNCTION__);
            return HI_FAILURE;
        }
    }
    // Still -1 when the rate or microphone step failed, even though every later step succeeded.
    return ret;
}

HI_S32 SAMPLE_COMM_AUDIO_CfgAcodec(AIO_ATTR_S* pstAioAttr)
{
    if (pstAioAttr == nullptr) {
        SAMPLE_PRT("%s: null attribute", __FUNCTION__);
        return HI_FAILURE;
    }
    // The codec result is passed back unchanged, so a failure is logged here and again inside the
    // callee.
    const HI_S32 s32Ret = SAMPLE_INNER_CODEC_CfgAudio(pstAioAttr->enSamplerate);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("%s:SAMPLE_INNER_CODEC_CfgAudio failed", __FUNCTION__);
    }
    return s32Ret;
}
