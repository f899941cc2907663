// G.711 conversion against Python's audioop (every code and every sample) and
// ffmpeg's pcm_mulaw/pcm_alaw where the two references differ.
#include "media/codec/g711_codec.h"

#include "common/file_util.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace g711_test
{

namespace
{

using Bytes = std::vector<uint8_t>;

// Pairs one law's name in audioop and the peer script with our type flag and its ffmpeg format
// name.
struct Law {
    const char* name; // audioop's and the peer's name
    UCHAR_T type;     // ours: non-zero mu-law
    const char* ffmpeg_format;
};
constexpr Law kUlaw = {"ulaw", 1, "mulaw"};
constexpr Law kAlaw = {"alaw", 0, "alaw"};

// Level of a code on the law's scale: positive codes 0..127 outwards,
// negative codes -1..-128 outwards, so neighbours differ by one.
int rank(const Law& law, uint8_t code)
{
    // Mu-law codes are stored with bits 0 to 6 inverted, and A-law codes with the even bits
    // flipped by XOR 0x55. Examples: mu-law 0xFF gives level 0 and, with the sign bit set, rank 0,
    // while 0x7F gives rank -1. A-law 0xD5 gives rank 0 and 0x55 gives rank -1.
    const int level = law.type != 0 ? (code ^ 0x7F) & 0x7F : (code ^ 0x55) & 0x7F;
    return (code & 0x80) ? level : -level - 1;
}

// Width of the quantisation step the code stands for, in 16-bit units.
int step_of(const Law& law, uint8_t code)
{
    // The segment is held in bits 4 to 6 once the inversion is undone. Mu-law steps double in each
    // segment starting from 8, so segment 7 gives 1024. A-law segments 0 and 1 both have a step of
    // 16, then the step doubles, so segment 3 gives 64.
    const int seg = ((law.type != 0 ? (code ^ 0x7F) : (code ^ 0x55)) & 0x70) >> 4;
    if (law.type != 0) {
        return 8 << seg;
    }
    return seg == 0 ? 16 : 16 << (seg - 1);
}

Bytes all_samples_pcm()
{
    // Every 16-bit sample in ascending order; index i holds sample i - 32768. The samples are
    // copied in host byte order, and ffmpeg reads them as s16le.
    Bytes pcm(65536 * 2);
    for (int i = 0; i < 65536; ++i) {
        const int16_t s = static_cast<int16_t>(i - 32768);
        std::memcpy(&pcm[static_cast<size_t>(i) * 2], &s, 2);
    }
    return pcm;
}

Bytes as_bytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

int16_t sample_at(const Bytes& pcm, size_t i)
{
    int16_t s = 0;
    std::memcpy(&s, &pcm[i * 2], 2);
    return s;
}

class G711Peer : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dir_ = new ravu_test::TempDir("/tmp/ravu_g711_");
        int status = -1;
        // The peer script writes its reference files into the suite's temp directory; the tests
        // read them back through peer().
        ravu_test::run_command(std::string(RAVU_PYTHON) + " " RAVU_SOURCE_DIR "/tests/media/g711_peer.py " +
                                   dir_->path(),
                               &status);
        ASSERT_EQ(status, 0);
        ravu_test::write_file(
            dir_->file("all.s16"),
            std::string(reinterpret_cast<const char*>(all_samples_pcm().data()), 65536 * 2));
        for (const Law& law : {kUlaw, kAlaw}) {
            // ffmpeg codes the same every-sample input in each law, for comparison wherever ours
            // and audioop differ.
            ravu_test::run_command("ffmpeg -nostdin -loglevel error -y -f s16le -ar 8000 -ac 1 -i " +
                                       dir_->file("all.s16") + " -f " + law.ffmpeg_format + " " +
                                       dir_->file(std::string(law.name) + "_ffmpeg.bin"),
                                   &status);
            ASSERT_EQ(status, 0);
        }
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static Bytes peer(const std::string& name) { return as_bytes(ravu_test::read_file(dir_->file(name))); }

    static ravu_test::TempDir* dir_;
};
ravu_test::TempDir* G711Peer::dir_ = nullptr;

TEST_F(G711Peer, EveryCodeDecodesAsAudioopBarTheTwoMuLawZeros)
{
    Bytes codes(256);
    for (int c = 0; c < 256; ++c) {
        codes[static_cast<size_t>(c)] = static_cast<uint8_t>(c);
    }
    for (const Law& law : {kUlaw, kAlaw}) {
        const Bytes want = peer(std::string(law.name) + "_dec.bin");
        ASSERT_EQ(want.size(), 512u);
        // The output is prefilled with 0xEE so that any byte left unwritten shows up as a
        // mismatch.
        Bytes got(512, 0xEE);
        UINT_T out = 0;
        ASSERT_EQ(ravu_g711_decode(law.type, codes.data(), 256, got.data(), &out), 0);
        EXPECT_EQ(out, 512u);
        for (size_t c = 0; c < 256; ++c) {
            // Mu-law codes 0x7F and 0xFF must decode to -2 and 2; every other code must match
            // audioop exactly.
            if (law.type != 0 && (c == 0x7F || c == 0xFF)) {
                EXPECT_EQ(sample_at(got, c), c == 0x7F ? -2 : 2) << law.name << " code " << c;
            } else {
                EXPECT_EQ(sample_at(got, c), sample_at(want, c)) << law.name << " code " << c;
            }
        }
    }
}

// Every sample: the code is audioop's on every sample from 0 up. On negative
// samples the device takes the magnitude first and truncates it, where audioop
// truncates the signed value towards minus infinity, so a negative sample
// codes as audioop codes the sample a rounding unit nearer zero (mu-law: +3,
// the sign kept; A-law: -1), and every difference is one step at a decision
// level. The differences and ffmpeg's view of them are printed.
TEST_F(G711Peer, EverySampleEncodesAsAudioopUpToTheRoundingOfNegatives)
{
    const Bytes pcm = all_samples_pcm();
    for (const Law& law : {kUlaw, kAlaw}) {
        const Bytes py = peer(std::string(law.name) + "_enc.bin");
        const Bytes ff = peer(std::string(law.name) + "_ffmpeg.bin");
        ASSERT_EQ(py.size(), 65536u);
        ASSERT_EQ(ff.size(), 65536u);
        Bytes ours(65536, 0);
        UINT_T out = 0;
        ASSERT_EQ(ravu_g711_encode(law.type, pcm.data(), static_cast<UINT_T>(pcm.size()), ours.data(), &out),
                  0);
        ASSERT_EQ(out, 65536u);
        const auto audioop_at = [&py](int sample) { return py[static_cast<size_t>(sample + 32768)]; };
        int differ = 0;
        int ff_agrees = 0;
        std::string listing;
        for (int s = -32768; s < 32768; ++s) {
            const uint8_t mine = ours[static_cast<size_t>(s + 32768)];
            uint8_t want = audioop_at(s);
            // For mu-law the expected code is audioop's code for s + 3 with bit 7 cleared, which
            // makes it a negative code even when s + 3 >= 0. For example, s = -1 takes the code of
            // sample 2 with its sign forced negative. For A-law the expected code is audioop's at
            // s - 1, except at -32768, which has no lower neighbour.
            if (s < 0 && law.type != 0) {
                want = audioop_at(s + 3) & 0x7F;
            } else if (s < 0) {
                want = audioop_at(s > -32768 ? s - 1 : s);
            }
            EXPECT_EQ(mine, want) << law.name << " sample " << s;
            if (mine == audioop_at(s)) {
                continue;
            }
            ++differ;
            // Every difference from audioop must be one rank away, that is, one neighbouring code.
            EXPECT_EQ(std::abs(rank(law, mine) - rank(law, audioop_at(s))), 1) << law.name << " sample " << s;
            const uint8_t theirs = ff[static_cast<size_t>(s + 32768)];
            ff_agrees += theirs == mine ? 1 : 0;
            // Differences that ffmpeg does not confirm are always listed. Confirmed ones are
            // listed only until the listing reaches 200 characters.
            if (theirs != mine || listing.size() < 200) {
                char row[48];
                std::snprintf(row, sizeof row, " %d:%02x/%02x/%02x", s, mine, audioop_at(s), theirs);
                listing += row;
            }
        }
        std::cout << law.name << ": " << differ << " samples differ from audioop; ffmpeg agrees with ours on "
                  << ff_agrees << " of them (sample:ours/audioop/ffmpeg):" << listing << "\n";
    }
}

// Decoding what was coded lands within half the code's step of the sample,
// up to the top of the law's range.
TEST(G711, CodeDecodesWithinHalfAStepOfTheSample)
{
    const Bytes pcm = all_samples_pcm();
    for (const Law& law : {kUlaw, kAlaw}) {
        // Samples beyond top are skipped, because they are clipped to the law's largest level and
        // can land more than half a step away.
        const int top = law.type != 0 ? 32124 + 512 : 32768;
        Bytes codes(65536);
        Bytes back(65536 * 2);
        UINT_T n = 0;
        ASSERT_EQ(ravu_g711_encode(law.type, pcm.data(), static_cast<UINT_T>(pcm.size()), codes.data(), &n),
                  0);
        // The code count n from encoding becomes the input length for decoding, and is then
        // overwritten with the decoded byte count.
        ASSERT_EQ(ravu_g711_decode(law.type, codes.data(), n, back.data(), &n), 0);
        for (size_t i = 0; i < codes.size(); ++i) {
            const int s = sample_at(pcm, i);
            if (std::abs(s) > top) {
                continue;
            }
            EXPECT_LE(std::abs(sample_at(back, i) - s), step_of(law, codes[i]) / 2)
                << law.name << " sample " << s;
        }
    }
}

TEST(G711, LengthsEdgesAndMissingBuffers)
{
    const int16_t pcm[4] = {-32768, 1000, -32767, 5};
    const auto* src = reinterpret_cast<const UCHAR_T*>(pcm);
    UCHAR_T codes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    UINT_T out = 99;

    struct Row {
        const char* what;
        INT_T (*fn)(UCHAR_T, const UCHAR_T*, UINT_T, UCHAR_T*, UINT_T*);
        UCHAR_T type;
        UINT_T len;
        UINT_T want_out;
        std::vector<uint8_t> want_codes; // the codes written; the next byte stays 0xEE
    };
    // Lengths are in bytes. With odd lengths the trailing byte is dropped: 3 bytes give 1 code,
    // and 1 byte gives none. Both -32768 and -32767 must produce the same code. The 16 kHz encoder
    // codes every second sample, so 8 bytes (4 samples) give 2 codes and 6 bytes (3 samples) give
    // 1.
    const std::vector<Row> rows = {
        {"odd byte count halves", ravu_g711_encode, 1, 3, 1, {0x00}},
        {"-32768 clamps (mu-law)", ravu_g711_encode, 1, 8, 4, {0x00, 0xCE, 0x00, 0xFE}},
        {"-32768 clamps (A-law)", ravu_g711_encode, 0, 8, 4, {0x2A, 0xFA, 0x2A, 0xD5}},
        {"16 kHz takes every second sample", ravu_g711_encode_16K, 1, 8, 2, {0x00, 0x00}},
        {"16 kHz six bytes", ravu_g711_encode_16K, 0, 6, 1, {0x2A}},
        {"nothing", ravu_g711_encode, 1, 1, 0, {}},
    };
    for (const Row& r : rows) {
        std::memset(codes, 0xEE, sizeof codes);
        ASSERT_EQ(r.fn(r.type, src, r.len, codes, &out), 0) << r.what;
        EXPECT_EQ(out, r.want_out) << r.what;
        EXPECT_EQ(Bytes(codes, codes + r.want_codes.size()), r.want_codes) << r.what;
        if (r.want_codes.size() < sizeof codes) {
            EXPECT_EQ(codes[r.want_codes.size()], 0xEE) << r.what;
        }
    }

    UCHAR_T wide[6] = {};
    // Three codes decode to three 16-bit samples, which is 6 bytes.
    ASSERT_EQ(ravu_g711_decode(1, codes, 3, wide, &out), 0);
    EXPECT_EQ(out, 6u);

    const SHORT_T in[3] = {7, -8, 9};
    SHORT_T twice[8] = {0, 0, 0, 0, 0, 0, 0x55, 0x55};
    INT_T bytes = -1;
    // Each of the 3 samples is written twice, giving 6 shorts or 12 bytes. The 0x55 guards in
    // slots 6 and 7 show that nothing is written past the end.
    ASSERT_EQ(ravu8KResample16K(in, 3, twice, &bytes), 0);
    EXPECT_EQ(bytes, 12);
    EXPECT_EQ(std::vector<SHORT_T>(twice, twice + 8), (std::vector<SHORT_T>{7, 7, -8, -8, 9, 9, 0x55, 0x55}));
    // A count of zero or a negative count writes nothing and reports 0 bytes.
    for (const INT_T n : {0, -4}) {
        bytes = -1;
        ASSERT_EQ(ravu8KResample16K(in, n, twice, &bytes), 0);
        EXPECT_EQ(bytes, 0);
    }

    media_test::LogCapture log;
    // Each null buffer must return -1 and log the function's name, and the log must contain "
    // error".
    EXPECT_EQ(ravu_g711_encode(1, nullptr, 4, codes, &out), -1);
    EXPECT_EQ(ravu_g711_encode_16K(0, src, 4, nullptr, &out), -1);
    EXPECT_EQ(ravu_g711_decode(1, src, 4, codes, nullptr), -1);
    EXPECT_EQ(ravu8KResample16K(nullptr, 3, twice, &bytes), -1);
    for (const char* fn :
         {"ravu_g711_encode ", "ravu_g711_encode_16K ", "ravu_g711_decode ", "ravu8KResample16K "}) {
        EXPECT_TRUE(log.has(fn)) << fn;
    }
    EXPECT_TRUE(log.has(" error")) << log.text();
}

} // namespace

} // namespace g711_test
