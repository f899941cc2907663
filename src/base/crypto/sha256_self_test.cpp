// Known-answer self-test of SHA-224/256 and their HMACs.
#include "base/crypto/sha256.h"
#include "base/util/str_util.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

// The first two message texts; index 2 is the long message built in the test loop.
constexpr const char* kShaMsg[] = {"abc", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"};
constexpr size_t kMillion = 1000000; // the third message: one million "a"

// [is224][message]
constexpr const char* kShaSum[2][3] = {
    {"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
     "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525",
     "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
};

// A test string: its text, or `len` bytes of `fill`, or 1, 2, ... `len` when fill is 0.
struct Bytes {
    // When text is set it wins, and fill and len are ignored.
    const char* text;
    uint8_t fill;
    size_t len;

    std::vector<BYTE_T> make() const
    {
        if (text != nullptr) {
            return {text, text + std::strlen(text)};
        }
        std::vector<BYTE_T> v(len, fill);
        // The counting form gives 1, 2, ... 25 for len 25, as the fourth HMAC key uses.
        for (size_t i = 0; fill == 0 && i < len; ++i) {
            v[i] = static_cast<BYTE_T>(i + 1);
        }
        return v;
    }
};

struct HmacCase {
    Bytes key;
    Bytes data;
    // The fifth case sets 16, so only the first 16 bytes of each MAC are compared.
    size_t cmp_len; // 0: the whole MAC
    const char* mac256;
    const char* mac224;
};

// Seven cases, each run once for SHA-256 and once for SHA-224, with the expected MAC picked by
// variant.
const HmacCase kHmac[] = {
    {{nullptr, 0x0b, 20},
     {"Hi There", 0, 0},
     0,
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
     "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
    {{"Jefe", 0, 0},
     {"what do ya want for nothing?", 0, 0},
     0,
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
     "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
    {{nullptr, 0xaa, 20},
     {nullptr, 0xdd, 50},
     0,
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
     "7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea"},
    {{nullptr, 0, 25},
     {nullptr, 0xcd, 50},
     0,
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
     "6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a"},
    {{nullptr, 0x0c, 20},
     {"Test With Truncation", 0, 0},
     16,
     "a3b6167473100ee06e0c796c2955552b",
     "0e2aea68a90c8d37c988bcdb9fca6fa8"},
    {{nullptr, 0xaa, 131},
     {"Test Using Larger Than Block-Size Key - Hash Key First", 0, 0},
     0,
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
     "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
    {{nullptr, 0xaa, 131},
     {"This is a test using a larger than block-size key and a larger than block-size data. The key needs "
      "to be hashed before being used by the HMAC algorithm.",
      0, 0},
     0,
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
     "3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1"},
};

bool matches(const BYTE_T* got, const char* hex, size_t len)
{
    // want holds what ascs2hex produces from the hex text; 32 bytes covers the longest MAC.
    std::array<BYTE_T, 32> want{};
    const size_t hexlen = std::strlen(hex);
    ascs2hex(want.data(), reinterpret_cast<const BYTE_T*>(hex), static_cast<INT_T>(hexlen));
    if (len == 0) {
        // A zero length compares half the hex length: 64 characters give 32 bytes and 56 give 28.
        len = hexlen / 2;
    }
    return std::memcmp(got, want.data(), len) == 0;
}

bool report(INT_T verbose, bool ok)
{
    if (verbose) {
        // Prints only the outcome; the case label was printed before the hash ran.
        std::printf("%s\n", ok ? "passed" : "failed");
    }
    return ok;
}

} // namespace

INT_T sha2_self_test(INT_T verbose)
{
    std::array<BYTE_T, 32> sum{};
    sha2_context ctx;
    // k picks the variant and j the message. i = 4 gives k = 1, SHA-224, and j = 1, the second
    // message.
    for (int i = 0; i < 6; ++i) {
        const int k = i / 3; // SHA-256 first, then SHA-224
        const int j = i % 3;
        if (verbose) {
            std::printf(" SHA-%d test #%d: ", 256 - k * 32, j + 1);
        }
        sha2_starts(&ctx, k);
        if (j == 2) {
            std::vector<BYTE_T> a(1000, 'a');
            // One thousand updates of 1000 bytes each make the one million "a".
            for (size_t n = 0; n < kMillion / a.size(); ++n) {
                sha2_update(&ctx, a.data(), a.size());
            }
        } else {
            sha2_update(&ctx, reinterpret_cast<const BYTE_T*>(kShaMsg[j]), std::strlen(kShaMsg[j]));
        }
        sha2_finish(&ctx, sum.data());
        // The sum is compared in full, so its length follows the expected text: 32 bytes or 28.
        if (!report(verbose, matches(sum.data(), kShaSum[k][j], 0))) {
            return 1;
        }
    }
    // i = 9 gives k = 1 and case 3, the HMAC-SHA-224 run of the third case.
    for (int i = 0; i < 14; ++i) {
        const int k = i / 7;
        const HmacCase& c = kHmac[i % 7];
        if (verbose) {
            std::printf(" HMAC-SHA-%d test #%d: ", 256 - k * 32, i % 7 + 1);
        }
        const std::vector<BYTE_T> key = c.key.make();
        const std::vector<BYTE_T> data = c.data.make();
        // sha2_hmac_starts resets the hash state and both pads, so reusing ctx from the previous
        // case is harmless.
        sha2_hmac_starts(&ctx, key.data(), key.size(), k);
        sha2_hmac_update(&ctx, data.data(), data.size());
        sha2_hmac_finish(&ctx, sum.data());
        if (!report(verbose, matches(sum.data(), k ? c.mac224 : c.mac256, c.cmp_len))) {
            return 1;
        }
    }
    if (verbose) {
        std::printf("\n");
    }
    return 0;
}
