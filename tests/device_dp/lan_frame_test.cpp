// LAN framing: frames found in byte streams however TCP splits them, refused
// lengths, bad tails, the access-point datagram bounds and the device frame.
#include "base/crypto/crc32.h"
#include "base/mem/mem_pool.h"
#include "device/lan/lan_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<BYTE_T>;

// Appends v as four bytes, most significant first (shifts 24, 16, 8, 0), the byte order every word
// of a LAN frame uses.
void be32(Bytes* b, UINT_T v)
{
    for (int s = 24; s >= 0; s -= 8) {
        b->push_back(static_cast<BYTE_T>(v >> s));
    }
}

// An app frame; len_override (any 32-bit word, or -1 for the true length)
// replaces the length word, bad_tail spoils the tail.
Bytes app_frame(UINT_T num, UINT_T type, const std::string& data, std::int64_t len_override = -1,
                bool bad_tail = false, bool bad_crc = false)
{
    // Layout is head, num, type and length words, then the data, CRC and tail. The default length
    // word is data.size() + 8, counting the data plus the CRC and tail words after it. So an empty
    // frame has length 8 and is 24 bytes in all.
    Bytes b;
    be32(&b, LAN_FRAME_HEAD);
    be32(&b, num);
    be32(&b, type);
    be32(&b, len_override >= 0 ? static_cast<UINT_T>(len_override) : static_cast<UINT_T>(data.size() + 8));
    b.insert(b.end(), data.begin(), data.end());
    // The CRC covers the head through the data but not itself or the tail. The USHORT_T cast means
    // the covered span must stay below 65536 bytes.
    const UINT_T crc = hash_crc32i_total(b.data(), static_cast<USHORT_T>(b.size()));
    // Flipping the lowest bit keeps the framing intact but makes the CRC wrong, so the frame
    // should still be delivered, marked bad.
    be32(&b, bad_crc ? crc ^ 1u : crc);
    be32(&b, bad_tail ? 0x0000AA56u : LAN_FRAME_TAIL);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

struct Seen {
    std::vector<std::string> frames; // "<num>/<type>/<data>/<crc ok>"
};

// Records each frame as "num/type/data/ok|bad". The data is copied by data_len, so zero bytes
// inside it are kept.
VOID_T on_frame(const LAN_APP_FRAME_S* f, VOID_T* ctx)
{
    static_cast<Seen*>(ctx)->frames.push_back(
        std::to_string(f->fr_num) + "/" + std::to_string(f->fr_type) + "/" +
        std::string(reinterpret_cast<const char*>(f->data), f->data_len) + "/" + (f->crc_ok ? "ok" : "bad"));
}

// Feeds the stream cut at the given offsets (0 = in one piece, SIZE_MAX =
// byte by byte).
std::vector<std::string> feed(const Bytes& stream, const std::vector<size_t>& cuts)
{
    // The buffer is static and reused across calls. Resetting it first keeps bytes left by an
    // earlier case out of this stream.
    static LAN_RX_BUF_S rx;
    lan_rx_reset(&rx);
    Seen seen;
    std::vector<size_t> at = cuts;
    // A lone SIZE_MAX becomes a cut after every byte. For example, a 30-byte stream gets cuts 1
    // through 29.
    if (cuts.size() == 1 && cuts[0] == SIZE_MAX) {
        at.clear();
        for (size_t i = 1; i < stream.size(); ++i) {
            at.push_back(i);
        }
    }
    size_t from = 0;
    // The stream end is always added as a last cut, so whatever follows the final given cut is
    // still fed.
    at.push_back(stream.size());
    for (size_t to : at) {
        // Cuts that are 0, repeated, going backwards or past the end are skipped. Cuts {} feed the
        // stream in one read; {2} feeds 2 bytes, then the rest.
        if (to > from && to <= stream.size()) {
            lan_rx_feed(&rx, stream.data() + from, static_cast<UINT_T>(to - from), on_frame, &seen);
            from = to;
        }
    }
    return seen.frames;
}

struct ScanCase {
    const char* name;
    Bytes stream;
    std::vector<size_t> cuts;
    std::vector<std::string> want;
};

void PrintTo(const ScanCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrameScan : public ::testing::TestWithParam<ScanCase>
{
};

TEST_P(FrameScan, FindsFrames)
{
    EXPECT_EQ(GetParam().want, feed(GetParam().stream, GetParam().cuts));
}

// The 24 comes from the head, num, type, length, CRC and tail words around the data. Adding one
// more data byte gives the refused 4096-byte case.
const std::string kBig(4095 - 24, 'x'); // a frame of 4095 bytes in all

INSTANTIATE_TEST_SUITE_P(
    Lan, FrameScan,
    ::testing::Values(
        ScanCase{"two_in_one_read",
                 cat({app_frame(1, 9, ""), app_frame(2, 7, "ab")}),
                 {},
                 {"1/9//ok", "2/7/ab/ok"}},
        ScanCase{"split_at_1_10_23_30",
                 cat({app_frame(5, 10, "hello"), app_frame(6, 9, "")}),
                 {1, 10, 23, 30},
                 {"5/10/hello/ok", "6/9//ok"}},
        ScanCase{"byte_by_byte",
                 cat({app_frame(5, 10, "hello"), app_frame(6, 9, "")}),
                 {SIZE_MAX},
                 {"5/10/hello/ok", "6/9//ok"}},
        ScanCase{
            "garbage_before_head", cat({Bytes{0, 0, 0x55, 1, 2, 3}, app_frame(3, 9, "")}), {2}, {"3/9//ok"}},
        ScanCase{"bad_tail_skipped_next_found",
                 cat({app_frame(1, 7, "abcdefgh", -1, true), app_frame(2, 9, "")}),
                 {},
                 {"2/9//ok"}},
        ScanCase{"bad_crc_taken", app_frame(4, 7, "x", -1, false, true), {}, {"4/7/x/bad"}},
        // Each false length points at a tail word, so only the length rule stops them.
        ScanCase{"len_4_refused",
                 cat({app_frame(1, 9, std::string("\0\0\xAA\x55", 4) + "efghijklmnop", 4)}),
                 {},
                 {}},
        ScanCase{"len_wrapping_refused", cat({app_frame(0xAA55, 9, "abcdefghijkl", 0xFFFFFFF8u)}), {}, {}},
        ScanCase{"total_4095_taken", app_frame(8, 7, kBig), {100, 2000}, {"8/7/" + kBig + "/ok"}},
        ScanCase{"total_4096_refused", cat({app_frame(8, 7, kBig + "y")}), {}, {}}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// A refused length drops what was buffered, and the link goes on: the next
// read's frame is found.
TEST(LanFrame, RecoversAfterRefusedLength)
{
    // The first read carries a refused length word. The second read is fed separately and must
    // still yield its frame.
    static LAN_RX_BUF_S rx;
    lan_rx_reset(&rx);
    Seen seen;
    const Bytes bad = app_frame(1, 9, "abcdefghijkl", 0xFFFFFFF8u);
    const Bytes good = app_frame(2, 9, "");
    lan_rx_feed(&rx, bad.data(), static_cast<UINT_T>(bad.size()), on_frame, &seen);
    lan_rx_feed(&rx, good.data(), static_cast<UINT_T>(good.size()), on_frame, &seen);
    EXPECT_EQ(std::vector<std::string>{"2/9//ok"}, seen.frames);
}

TEST(LanFrame, DatagramBounds)
{
    struct Row {
        const char* name;
        Bytes dgram;
        OPERATE_RET want;
    };
    Bytes stale = app_frame(1, 20, "abcdefgh");
    // Cutting off the tail word leaves the length word naming 4 more bytes than the datagram
    // holds.
    stale.resize(stale.size() - 4); // len names bytes that were not received
    const std::vector<Row> rows{
        {"whole", app_frame(1, 20, "abc"), OPRT_OK},
        {"bad_crc_taken", app_frame(1, 20, "abc", -1, false, true), OPRT_OK},
        {"len_beyond_datagram", stale, OPRT_INVALID_PARM},
        {"len_below_8", app_frame(1, 20, "abcdefgh", 7), OPRT_INVALID_PARM},
        {"bad_tail", app_frame(1, 20, "abc", -1, true), OPRT_INVALID_PARM},
        {"too_short", Bytes{0, 0, 0x55, 0xAA}, OPRT_INVALID_PARM},
    };
    for (const Row& r : rows) {
        // Zeroed for each row, so nothing from an earlier parse is carried into the next call.
        LAN_APP_FRAME_S f{};
        EXPECT_EQ(r.want, lan_frame_parse_datagram(r.dgram.data(), static_cast<UINT_T>(r.dgram.size()), &f))
            << r.name;
    }
}

TEST(LanFrame, DeviceFrameLayout)
{
    BYTE_T* out = nullptr;
    UINT_T len = 0;
    ASSERT_EQ(OPRT_OK, lan_frame_build_gw(7, 8, 1, reinterpret_cast<const BYTE_T*>("hey"), 3, &out, &len));
    // 31 is the 3 data bytes plus seven words: head, num, type, length, return code, CRC and tail.
    ASSERT_EQ(31u, len);
    Bytes want;
    be32(&want, LAN_FRAME_HEAD);
    be32(&want, 7);
    be32(&want, 8);
    // The length word counts the return code, data, CRC and tail: 4 + 3 + 4 + 4 = 15.
    be32(&want, 15);
    be32(&want, 1);
    want.insert(want.end(), {'h', 'e', 'y'});
    // The CRC runs over everything built so far, head through data, which is 23 bytes here.
    be32(&want, hash_crc32i_total(want.data(), static_cast<USHORT_T>(want.size())));
    be32(&want, LAN_FRAME_TAIL);
    EXPECT_EQ(want, Bytes(out, out + len));
    Free(out);
}

} // namespace
