/*
 * Tests the Base64 encoder and decoder against fixed vectors, random round trips, lenient and
 * refused texts, a capacity-bounded decode and peer rows. Two helpers wrap the raw calls with
 * guards: encode sizes its buffer to the exact encoded length plus a terminator, and decode adds
 * guard bytes after three quarters of the text length, so a write beyond either limit fails the
 * test that uses them. Refused input yields -1 from the decoder and null arguments yield -2, and
 * the tests check these two codes separately.
 */
#include "base/crypto/base64.h"
#include "common/hex.h"
#include "test_vectors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

std::string encode(const std::vector<uint8_t>& m)
{
    // 4 * ((n + 2) / 3) characters plus one for the terminator; for n = 4 that is 4 * 2 + 1 = 9.
    // The 0x7f fill makes the next check fail unless the encoder writes the terminator in exactly
    // the last slot.
    std::string out(4 * ((m.size() + 2) / 3) + 1, '\x7f');
    ravu_base64_encode(m.data(), out.data(), static_cast<INT_T>(m.size()));
    EXPECT_EQ(out.back(), '\0');
    out.pop_back();
    return out;
}

// Decodes into a buffer just big enough, guarded so a write past it shows.
int decode(const std::string& text, std::vector<uint8_t>* out)
{
    // For "Zm9vYg==" (8 characters) the decoded limit is 6 and four guard bytes follow.
    // Whitespace-padded texts get a larger limit than their output, which the check allows.
    std::vector<uint8_t> buf(text.size() * 3 / 4 + 4, 0xEE);
    const int n = ravu_base64_decode(text.c_str(), buf.data());
    for (size_t i = text.size() * 3 / 4; i < buf.size(); ++i) {
        EXPECT_EQ(buf[i], 0xEE) << "wrote past the decoded size at " << i;
    }
    // Zero (empty text) and negative (refused) results both leave the output empty.
    if (n > 0) {
        out->assign(buf.begin(), buf.begin() + n);
    } else {
        out->clear();
    }
    return n;
}

TEST(Base64, Rfc4648Section10)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : cases) {
        const std::vector<uint8_t> m(plain, plain + std::strlen(plain));
        EXPECT_EQ(encode(m), text);
        std::vector<uint8_t> back;
        EXPECT_EQ(decode(text, &back), static_cast<int>(m.size()));
        EXPECT_EQ(back, m);
    }
}

TEST(Base64, RoundTripLengths0To70)
{
    std::mt19937 rng(70);
    for (size_t len = 0; len <= 70; ++len) {
        std::vector<uint8_t> m(len);
        for (auto& b : m) {
            b = static_cast<uint8_t>(rng());
        }
        const std::string text = encode(m);
        // The encoded text carries no line breaks: its length is exactly four characters per
        // started group of three bytes.
        EXPECT_EQ(text.size(), 4 * ((len + 2) / 3));
        std::vector<uint8_t> back;
        EXPECT_EQ(decode(text, &back), static_cast<int>(len));
        EXPECT_EQ(back, m) << "length " << len;
    }
    // A zero-length encode with null input still writes the terminator and returns the output,
    // while a null output with a nonzero length returns null.
    char text[4] = "x";
    EXPECT_STREQ(ravu_base64_encode(nullptr, text, 0), "");
    EXPECT_EQ(ravu_base64_encode(nullptr, nullptr, 3), nullptr);
}

TEST(Base64, LenientAndRefusedTexts)
{
    struct Case {
        const char* text;
        int result;
        const char* plain;
    };
    const Case cases[] = {
        {"Zm9vYg", 4, "foob"},           // padding missing
        {"Zm9vYmE", 5, "fooba"},         // padding missing
        {"Zm9v\r\nYmFy\n", 6, "foobar"}, // whitespace skipped
        {" Z g = = ", 1, "f"},
        {"Zg==Zm9v", 1, "f"},    // padding ends the text
        {"Zg=x", 1, "f"},        // third "=" already ends it
        {"Zm9vY", -1, ""},       // a lone character carries no byte
        {"Zm9v!", -1, ""},       // outside the alphabet
        {"Zm\xc3\xa9v", -1, ""}, // high bytes never index the table
        {"=Zm9", -1, ""},
        {"Z===", -1, ""},
        {"Zm-_", -1, ""}, // URL-safe alphabet is not this one
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> back;
        EXPECT_EQ(decode(c.text, &back), c.result) << '"' << c.text << '"';
        // Refused texts have no expected plain text, so only accepted ones are compared.
        if (c.result >= 0) {
            EXPECT_EQ(std::string(back.begin(), back.end()), c.plain) << '"' << c.text << '"';
        }
    }
    uint8_t out[4];
    // A null text or a null output is reported as -2, apart from the -1 for a bad text.
    EXPECT_EQ(ravu_base64_decode(nullptr, out), -2);
    EXPECT_EQ(ravu_base64_decode("Zg==", nullptr), -2);
}

TEST(Base64, BoundedDecodeNeverWritesPastCapacity)
{
    std::vector<uint8_t> out(8, 0xEE);
    // A capacity of exactly six fits "foobar", while a capacity of five returns -1 and leaves the
    // byte at the capacity untouched.
    EXPECT_EQ(ravu_base64_decode_n("Zm9vYmFy", out.data(), 6), 6);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 6), "foobar");
    out.assign(8, 0xEE);
    EXPECT_EQ(ravu_base64_decode_n("Zm9vYmFy", out.data(), 5), -1);
    EXPECT_EQ(out[5], 0xEE);
    out.assign(8, 0xEE);
    // The padded text decodes to five bytes, one more than the capacity of four.
    EXPECT_EQ(ravu_base64_decode_n("Zm9vYmE=", out.data(), 4), -1);
    EXPECT_EQ(out[4], 0xEE);
    EXPECT_EQ(ravu_base64_decode_n("", out.data(), 0), 0);
}

TEST(Base64Peer, MatchesPythonBase64)
{
    // A fresh seed on each run, traced so a failing run can be repeated; the rows read here are
    // those of kind "b64", with the message in hex then the encoded text.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto rows = testvec::python_vectors("digests", seed, 80);
    int seen = 0;
    for (const auto& r : rows) {
        if (r.at(0) != "b64") {
            continue;
        }
        ++seen;
        const auto m = ravu_test::from_hex(r.at(1));
        const std::string& text = r.at(2);
        EXPECT_EQ(encode(m), text);
        std::vector<uint8_t> back;
        EXPECT_EQ(decode(text, &back), static_cast<int>(m.size()));
        EXPECT_EQ(back, m);
        // A capacity equal to the message size must be enough for the whole decode.
        std::vector<uint8_t> exact(m.size() + 1);
        EXPECT_EQ(ravu_base64_decode_n(text.c_str(), exact.data(), m.size()), static_cast<int>(m.size()));
    }
    EXPECT_EQ(seen, 80);
}

} // namespace
