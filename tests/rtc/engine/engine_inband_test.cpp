// In-band signalling frames on the control channel: the writer's layout and
// the reader fed in pieces, with frames of another type and oversized ones.
#include "rtc/engine/rtc_inband.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// The frame layout the test expects: a 2-byte big-endian type, a 2-byte big-endian text length,
// the text, then zero padding to a multiple of 4. A 10-byte text gives (4 + 10 + 3) / 4 * 4 = 16
// bytes, and the last two are zero.
std::vector<uint8_t> frame(uint16_t type, const std::string& text)
{
    const size_t len = text.size();
    std::vector<uint8_t> f((4 + len + 3) / 4 * 4, 0);
    f[0] = static_cast<uint8_t>(type >> 8);
    f[1] = static_cast<uint8_t>(type);
    f[2] = static_cast<uint8_t>(len >> 8);
    f[3] = static_cast<uint8_t>(len);
    std::copy(text.begin(), text.end(), f.begin() + 4);
    return f;
}

struct Reader {
    ravu_p2p_rtc_inband_reader_t r{};
    std::vector<std::string> got;
    // Feeds bytes in chunks of `piece` bytes, the last one possibly shorter. Each text the reader
    // delivers is appended to got through the callback, with this as its user pointer.
    void feed(const std::vector<uint8_t>& bytes, size_t piece)
    {
        for (size_t at = 0; at < bytes.size(); at += piece) {
            const size_t n = std::min(piece, bytes.size() - at);
            ravu_p2p_rtc_inband_feed(
                &r, bytes.data() + at, static_cast<uint32_t>(n),
                [](void* u, const char* t, uint32_t l) { static_cast<Reader*>(u)->got.emplace_back(t, l); },
                this);
        }
    }
};

TEST(EngineInband, WriterLayout)
{
    uint8_t out[32];
    // The 10-byte text needs 16 output bytes. A 15-byte buffer gets -1, with no partial frame
    // written.
    ASSERT_EQ(ravu_p2p_rtc_inband_frame(R"({"a":"bc"})", 10, out, sizeof(out)), 16);
    const std::vector<uint8_t> want = frame(1, R"({"a":"bc"})");
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), want);
    EXPECT_EQ((std::vector<uint8_t>{out[0], out[1], out[2], out[3], out[14], out[15]}),
              (std::vector<uint8_t>{0, 1, 0, 10, 0, 0}));
    EXPECT_EQ(ravu_p2p_rtc_inband_frame(R"({"a":"bc"})", 10, out, 15), -1);
}

TEST(EngineInband, ReaderSkipsOtherTypesAndOversizedFrames)
{
    struct Row {
        const char* name;
        std::vector<std::vector<uint8_t>> frames;
        std::vector<std::string> want;
    };
    // A 5000-byte text is announced in its header and must be skipped whole, with the frame after
    // it still read. The 4088-byte row is the largest text these rows expect delivered.
    const std::string big(5000, 'x');
    const Row rows[] = {
        {"two frames", {frame(1, "{\"n\":1}"), frame(1, "{\"n\":22}")}, {"{\"n\":1}", "{\"n\":22}"}},
        {"type 2 skipped whole", {frame(2, "{\"skip\":1}"), frame(1, "{}")}, {"{}"}},
        {"5000 bytes announced, skipped", {frame(1, big), frame(1, "{\"after\":1}")}, {"{\"after\":1}"}},
        {"largest that fits",
         {frame(1, std::string(4088, 'y')), frame(1, "{}")},
         {std::string(4088, 'y'), "{}"}},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> bytes;
        for (const auto& f : row.frames) {
            bytes.insert(bytes.end(), f.begin(), f.end());
        }
        // Pieces of 1, 3 and 1000 bytes and the whole buffer split headers, texts and padding at
        // every possible boundary.
        for (size_t piece : {size_t{1}, size_t{3}, size_t{1000}, bytes.size()}) {
            Reader r;
            r.feed(bytes, piece);
            EXPECT_EQ(r.got, row.want) << row.name << ", pieces of " << piece;
            // len back at 0 means no bytes are left over in the reader after the last frame.
            EXPECT_EQ(r.r.len, 0u) << row.name;
        }
    }
}

TEST(EngineInband, SplitFrameHandledOnceComplete)
{
    const std::vector<uint8_t> f = frame(1, R"({"a":"bc"})");
    Reader r;
    // Everything but the last padding byte arrives first, and nothing is delivered until that byte
    // completes the frame.
    r.feed(std::vector<uint8_t>(f.begin(), f.end() - 1), 5);
    EXPECT_TRUE(r.got.empty());
    r.feed(std::vector<uint8_t>(f.end() - 1, f.end()), 1);
    EXPECT_EQ(r.got, std::vector<std::string>{R"({"a":"bc"})"});
}

} // namespace
