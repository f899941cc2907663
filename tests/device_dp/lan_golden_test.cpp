// Golden LAN frames: the device frames of the TCP link, the discovery
// broadcast and the access-point answers (JSON under each app key and under a
// local_key, empty and plain bodies) match tests/golden/lan/ byte for byte on
// every build, and the golden frames read back: framing, CRC and the JSON.
#include "base/crypto/aes.h"
#include "base/crypto/crc32.h"
#include "base/mem/mem_pool.h"
#include "common/golden.h"
#include "device/lan/lan_frame.h"
#include "device/lan/lan_keys.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace lan_golden_test
{

namespace
{

// A local_key as the cloud hands out: 16 printable characters.
constexpr const char* kLocalKey = "a1b2c3d4e5f6g7h8";

struct Row {
    const char* what;
    UINT_T fr_num;
    UINT_T fr_type;
    UINT_T ret_code;
    int key; // 1..3 an app key, 0 the local_key, -1 plain data
    std::string data;
};

const std::vector<Row>& rows()
{
    static const std::vector<Row> kRows = {
        {"discovery", 0, 19, 0, 2,
         "{\"ip\":\"192.0.2.10\",\"gwId\":\"6c0123456789abcdefgh\",\"active\":2,\"ability\":0,\"mode\":0,"
         "\"encrypt\":true,\"productKey\":\"keyabcdefgh\",\"version\":\"3.3\"}"},
        {"access point answer", 3, 1, 0, 1, "{\"ret\":true}"},
        {"before activation", 7, 10, 1, 3, "{\"devId\":\"6c0123456789abcdefgh\",\"dps\":{}}"},
        {"status report", 0xFFFFFFFEu, 8, 0, 0,
         "{\"devId\":\"6c0123456789abcdefgh\",\"dps\":{\"241\":true,\"239\":\"0\"},\"t\":4102444800}"},
        {"heart beat", 0x80000001u, 9, 0, -1, ""},
        {"refusal", 12, 7, 1, -1, "data format error"},
        {"block edge", 65536, 13, 0xFFFFFFFFu, 0, std::string(16, 'x')},
    };
    return kRows;
}

void key_of(int which, BYTE_T key[LAN_KEY_LEN])
{
    if (which == 0) {
        memcpy(key, kLocalKey, LAN_KEY_LEN);
    } else {
        lan_app_key(which, key);
    }
}

// The frame's data as the link sends it: the JSON under its key, or as it is.
std::string body(const Row& r)
{
    if (r.key < 0) {
        return r.data;
    }
    BYTE_T key[LAN_KEY_LEN];
    key_of(r.key, key);
    BYTE_T* enc = nullptr;
    UINT_T enc_len = 0;
    EXPECT_EQ(lan_encrypt(key, reinterpret_cast<const BYTE_T*>(r.data.data()),
                          static_cast<UINT_T>(r.data.size()), &enc, &enc_len),
              OPRT_OK);
    std::string out(reinterpret_cast<const char*>(enc), enc_len);
    Free(enc);
    return out;
}

UINT_T be32(const std::string& s, size_t at)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return (UINT_T{p[0]} << 24) | (UINT_T{p[1]} << 16) | (UINT_T{p[2]} << 8) | p[3];
}

TEST(LanGolden, DeviceFramesAreByteForByteTheGoldenOnes)
{
    std::string produced;
    for (const Row& r : rows()) {
        SCOPED_TRACE(r.what);
        const std::string data = body(r);
        BYTE_T* frame = nullptr;
        UINT_T len = 0;
        ASSERT_EQ(lan_frame_build_gw(r.fr_num, r.fr_type, r.ret_code,
                                     reinterpret_cast<const BYTE_T*>(data.data()),
                                     static_cast<UINT_T>(data.size()), &frame, &len),
                  OPRT_OK);
        ravu_test::append_record(produced, frame, len);
        Free(frame);
    }
    ravu_test::expect_golden("lan/device_frames.bin", produced);
}

TEST(LanGolden, GoldenDeviceFramesReadBack)
{
    const std::vector<std::string> frames =
        ravu_test::split_records(ravu_test::golden_bytes("lan/device_frames.bin"));
    ASSERT_EQ(frames.size(), rows().size());
    for (size_t i = 0; i < frames.size(); ++i) {
        const Row& r = rows()[i];
        const std::string& f = frames[i];
        SCOPED_TRACE(r.what);
        ASSERT_GE(f.size(), LAN_GW_FRAME_EXTRA);
        const UINT_T data_len = static_cast<UINT_T>(f.size()) - LAN_GW_FRAME_EXTRA;
        EXPECT_EQ(be32(f, 0), LAN_FRAME_HEAD);
        EXPECT_EQ(be32(f, 4), r.fr_num);
        EXPECT_EQ(be32(f, 8), r.fr_type);
        EXPECT_EQ(be32(f, 12), data_len + 12);
        EXPECT_EQ(be32(f, 16), r.ret_code);
        EXPECT_EQ(be32(f, 20 + data_len), hash_crc32i_total(reinterpret_cast<const BYTE_T*>(f.data()),
                                                            static_cast<USHORT_T>(20 + data_len)));
        EXPECT_EQ(be32(f, 24 + data_len), LAN_FRAME_TAIL);
        const auto* data = reinterpret_cast<const BYTE_T*>(f.data() + 20);
        if (r.key < 0) {
            EXPECT_EQ(std::string(f, 20, data_len), r.data);
            continue;
        }
        BYTE_T key[LAN_KEY_LEN];
        key_of(r.key, key);
        CHAR_T* text = nullptr;
        if (r.data.back() == '}') {
            ASSERT_EQ(lan_decrypt_json(key, data, data_len, &text), OPRT_OK);
            EXPECT_EQ(std::string(text), r.data);
            Free(text);
        } else {
            // Not JSON: the AES-ECB text with its PKCS#7 pad (a whole block here).
            BYTE_T* dec = nullptr;
            UINT_T dec_len = 0;
            ASSERT_EQ(aes128_ecb_decode(data, data_len, &dec, &dec_len, key), OPRT_OK);
            const std::string pad(16 - r.data.size() % 16, static_cast<char>(16 - r.data.size() % 16));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(dec), dec_len), r.data + pad);
            aes_free_data(dec);
        }
    }
}

// The app frames phones send (no return code) in one stream, as the link's
// reassembly reads them on every build.
TEST(LanGolden, GoldenAppFramesParse)
{
    const std::string stream = ravu_test::golden_bytes("lan/app_frames.bin");
    struct Seen {
        std::vector<std::string> frames;
    } seen;
    static LAN_RX_BUF_S rx;
    lan_rx_reset(&rx);
    const UINT_T n = lan_rx_feed(
        &rx, reinterpret_cast<const BYTE_T*>(stream.data()), static_cast<UINT_T>(stream.size()),
        [](const LAN_APP_FRAME_S* f, VOID_T* ctx) {
            static_cast<Seen*>(ctx)->frames.push_back(
                std::to_string(f->fr_num) + "/" + std::to_string(f->fr_type) + "/" +
                std::string(reinterpret_cast<const char*>(f->data), f->data_len) + "/" +
                (f->crc_ok ? "ok" : "bad"));
        },
        &seen);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(seen.frames, (std::vector<std::string>{"1/9//ok", "2/10/{\"gwId\":\"6c0123456789abcdefgh\"}/ok",
                                                     "4294967295/7/\x01\x02\xff/ok"}));
    // The datagram form of the first frame.
    LAN_APP_FRAME_S f{};
    ASSERT_EQ(lan_frame_parse_datagram(reinterpret_cast<const BYTE_T*>(stream.data()), 24, &f), OPRT_OK);
    EXPECT_EQ(f.fr_num, 1u);
    EXPECT_EQ(f.fr_type, 9u);
    EXPECT_EQ(f.data_len, 0u);
}

} // namespace

} // namespace lan_golden_test
