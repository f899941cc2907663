// The phone's talkback as the speaker plays it: the u-law frames handed to the
// application come out of audio output 0 exactly as Python's audioop decodes
// them, a frame longer than 640 bytes cut to its first 640.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/media/media_handoff.h"
#include "capture/sample_comm_audio.h"
#include "common/file_util.h"
#include "common/subprocess.h"
#include "controller_fixture.h"
#include "platform/device_path.h"
#include "platform/media/mpi_emu_audio.h"

namespace
{

AIO_ATTR_S SpeakerAttr()
{
    AIO_ATTR_S a{};
    a.enSamplerate = AUDIO_SAMPLE_RATE_8000;
    a.enBitwidth = AUDIO_BIT_WIDTH_16;
    a.enWorkmode = AIO_MODE_I2S_MASTER;
    a.enSoundmode = AUDIO_SOUND_MODE_MONO;
    a.u32FrmNum = 30;
    a.u32PtNumPerFrm = 320;
    a.u32ChnCnt = 1;
    a.enI2sType = AIO_I2STYPE_INNERCODEC;
    return a;
}

using TalkbackPeer = ControllerBench;

TEST_F(TalkbackPeer, SpeakerPlaysWhatAudioopDecodes)
{
    AIO_ATTR_S attr = SpeakerAttr();
    ASSERT_EQ(SAMPLE_COMM_AUDIO_StartAdec(0, PT_LPCM), 0);
    ASSERT_EQ(SAMPLE_COMM_AUDIO_StartAo(0, 1, &attr, AUDIO_SAMPLE_RATE_BUTT, HI_FALSE), 0);
    ASSERT_EQ(SAMPLE_COMM_AUDIO_AoBindAdec(0, 0, 0), 0);

    // Every u-law code, in two frames: a usual 160-byte one and one a byte
    // over the bound.
    std::string sent;
    std::string expected_input;
    for (size_t len : {size_t{160}, size_t{641}}) {
        std::vector<BYTE_T> ulaw(len);
        for (size_t i = 0; i < len; ++i) {
            ulaw[i] = static_cast<BYTE_T>((i * 37 + len) & 0xFF);
        }
        TRANSFER_AUDIO_FRAME_S frame{};
        frame.audio_codec = RAVU_CODEC_AUDIO_G711U;
        frame.audio_sample = 8000;
        frame.audio_databits = 16;
        frame.p_audio_buf = ulaw.data();
        frame.buf_len = static_cast<UINT_T>(len);
        __RAVU_APP_rev_audio_cb(&frame, 0);
        expected_input.append(reinterpret_cast<const char*>(ulaw.data()),
                              std::min<size_t>(len, TALKBACK_ULAW_MAX));
    }
    const std::string in = root_.Path("/talk.ulaw");
    const std::string want = root_.Path("/talk.pcm");
    ravu_test::write_file(in, expected_input);
    int rc = 0;
    const std::string err = ravu_test::run_command(
        std::string(RAVU_PYTHON) +
            " -W ignore -c \"import audioop,sys; "
            "open(sys.argv[2],'wb').write(audioop.ulaw2lin(open(sys.argv[1],'rb').read(),2))\" " +
            in + " " + want + " 2>&1",
        &rc);
    ASSERT_EQ(rc, 0) << err;
    const std::string played = ravu_test::read_file(plat_device_path(mpi_emu_ao_file(0, 0)));
    const std::string decoded = ravu_test::read_file(want);
    ASSERT_EQ(played.size(), 2 * (160 + 640u));
    ASSERT_EQ(decoded.size(), played.size());
    // The device's expansion gives +-2 for the two zero codes, audioop 0 (the
    // codec's own peer test pins that); every other sample is audioop's.
    int differing = 0;
    for (size_t i = 0; i < expected_input.size(); ++i) {
        int16_t got = 0;
        int16_t ref = 0;
        std::memcpy(&got, played.data() + 2 * i, 2);
        std::memcpy(&ref, decoded.data() + 2 * i, 2);
        const auto code = static_cast<uint8_t>(expected_input[i]);
        const int16_t want_sample = code == 0xFF ? 2 : code == 0x7F ? -2 : ref;
        differing += got != want_sample;
    }
    EXPECT_EQ(differing, 0) << "samples of the speaker that differ from audioop's";

    EXPECT_EQ(SAMPLE_COMM_AUDIO_AoUnbindAdec(0, 0, 0), 0);
    EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAo(0, 1, HI_FALSE), 0);
    EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAdec(0), 0);
}

} // namespace
