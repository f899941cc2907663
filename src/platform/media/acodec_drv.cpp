// The internal audio codec driver behind "/dev/acodec": keeps the settings it is
// given, refuses values out of range and requests it does not know.
#include <cerrno>

#include "platform/media/acodec.h"
#include "platform/media/emu_state.h"

namespace mpi_emu
{

namespace
{

const unsigned kMaxVol = 0x7f;

// A volume pair is accepted only when its level is 0..kMaxVol and its mute flag is 0 or 1.
bool VolOk(const ACODEC_VOL_CTRL& v)
{
    return v.vol_ctrl <= kMaxVol && v.vol_ctrl_mute <= 1;
}

// Reports a failure the way ioctl does. DeviceIo_Ioctl reads errno right after a nonzero return,
// which keeps the driver's own error.
int Fail(int err)
{
    errno = err;
    return -1;
}

} // namespace

// Names the known requests and also serves as their list. A null return makes AcodecIoctl refuse
// the request with ENOTTY, and makes DeviceIo_Ioctl log the request's number instead of a name.
const char* AcodecRequestName(unsigned long request)
{
    switch (request) {
    case ACODEC_SOFT_RESET_CTRL:
        return "ACODEC_SOFT_RESET_CTRL";
    case ACODEC_SET_I2S1_FS:
        return "ACODEC_SET_I2S1_FS";
    case ACODEC_SET_MIXER_MIC:
        return "ACODEC_SET_MIXER_MIC";
    case ACODEC_SET_DACL_VOL:
        return "ACODEC_SET_DACL_VOL";
    case ACODEC_SET_ADCL_VOL:
        return "ACODEC_SET_ADCL_VOL";
    case ACODEC_SET_PD_DACR:
        return "ACODEC_SET_PD_DACR";
    case ACODEC_SET_PD_ADCR:
        return "ACODEC_SET_PD_ADCR";
    case ACODEC_SET_PD_LINEINR:
        return "ACODEC_SET_PD_LINEINR";
    default:
        return nullptr;
    }
}

int AcodecIoctl(Emu& e, unsigned long request, void* arg)
{
    MpiEmuAcodec& c = e.audio.acodec;
    // Soft reset is handled before the argument check because it carries no argument. The reset
    // count survives the reset, so after two resets it reads 2.
    if (request == ACODEC_SOFT_RESET_CTRL) {
        const unsigned resets = c.resets + 1;
        c = MpiEmuAcodec{}; // power-on settings
        c.resets = resets;
        return 0;
    }
    if (AcodecRequestName(request) == nullptr) {
        return Fail(ENOTTY);
    }
    if (arg == nullptr) {
        return Fail(EFAULT);
    }
    // Volume requests read a two-word pair. Every other known request reads a single unsigned
    // word.
    if (request == ACODEC_SET_DACL_VOL || request == ACODEC_SET_ADCL_VOL) {
        const ACODEC_VOL_CTRL v = *static_cast<const ACODEC_VOL_CTRL*>(arg);
        if (!VolOk(v)) {
            return Fail(EINVAL);
        }
        (request == ACODEC_SET_DACL_VOL ? c.dacl_vol : c.adcl_vol) = v;
        return 0;
    }
    const unsigned v = *static_cast<const unsigned*>(arg);
    switch (request) {
    case ACODEC_SET_I2S1_FS:
        if (v < ACODEC_FS_8000 || v > ACODEC_FS_96000) {
            return Fail(EINVAL);
        }
        c.i2s1_fs = v;
        return 0;
    case ACODEC_SET_MIXER_MIC:
        if (v > ACODEC_MIXER_IN_D) {
            return Fail(EINVAL);
        }
        c.mixer_mic = v;
        return 0;
    // Only the three power-down requests reach this branch, because unknown requests were refused
    // above. Each accepts 0 or 1.
    default: // the power-downs
        if (v > 1) {
            return Fail(EINVAL);
        }
        (request == ACODEC_SET_PD_DACR   ? c.pd_dacr
         : request == ACODEC_SET_PD_ADCR ? c.pd_adcr
                                         : c.pd_lineinr) = v;
        return 0;
    }
}

} // namespace mpi_emu
