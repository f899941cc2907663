// The talk path's audio attributes as the board uses them: 8 kHz, 16-bit
// mono, I2S master on the inner codec, 320 samples a frame, 30 frames.
#pragma once

#include "platform/media/mpi_aio.h"

namespace ravu_test
{

inline AIO_ATTR_S TalkAioAttr()
{
    AIO_ATTR_S a{};
    a.enSamplerate = AUDIO_SAMPLE_RATE_8000;
    a.enBitwidth = AUDIO_BIT_WIDTH_16;
    a.enWorkmode = AIO_MODE_I2S_MASTER;
    a.enSoundmode = AUDIO_SOUND_MODE_MONO;
    a.u32EXFlag = 0;
    a.u32FrmNum = 30;
    a.u32PtNumPerFrm = 320;
    a.u32ChnCnt = 1;
    a.u32ClkSel = 0;
    a.enI2sType = AIO_I2STYPE_INNERCODEC;
    return a;
}

} // namespace ravu_test
