/*
 * Tests small p2p utilities: hex digit and string conversion, case-insensitive comparison, IP
 * literal checks on length-bounded buffers, address classification by get_ai_type, millisecond
 * timeouts, random text and bytes, the blocking flag of a descriptor, and hex dumps written
 * through the logger. Each test calls the functions directly and checks their return values or the
 * text they produce. The dump test points the logger at a temporary file with quiet set, then
 * reads the file back.
 */
#include "p2p/p2p_clock.h"
#include "p2p/p2p_log.h"
#include "p2p/util/addr_probe.h"
#include "p2p/util/hex_text.h"
#include "p2p/util/misc_io.h"
#include "p2p/util/rand_text.h"

#include "p2p_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

namespace p2p_misc_test
{

namespace
{

// Wraps the text of s without copying, so s must outlive the buffer; the length is s.size() and
// leaves out the terminator.
uv_buf_t text_buf(const std::string& s)
{
    return uv_buf_init(const_cast<char*>(s.data()), s.size());
}

TEST(P2pMiscHex, DigitsStringsAndCaseInsensitiveCompare)
{
    // Digit conversion in both directions: values outside 0..15 give '0', a non-hex character
    // gives 0, and letters are read in either case.
    EXPECT_EQ(ravu_p2p_misc_hex_to_char(0), '0');
    EXPECT_EQ(ravu_p2p_misc_hex_to_char(10), 'a');
    EXPECT_EQ(ravu_p2p_misc_hex_to_char(15), 'f');
    EXPECT_EQ(ravu_p2p_misc_hex_to_char(16), '0');
    EXPECT_EQ(ravu_p2p_misc_hex_to_char(-1), '0');
    EXPECT_EQ(ravu_p2p_misc_char_to_hex('7'), 7);
    EXPECT_EQ(ravu_p2p_misc_char_to_hex('b'), 11);
    EXPECT_EQ(ravu_p2p_misc_char_to_hex('F'), 15);
    EXPECT_EQ(ravu_p2p_misc_char_to_hex('g'), 0);

    // Two bytes render as four digits plus one separator. Size 6 fits "0a:ff" and its terminator,
    // but size 5 does not and the call returns -1. Without a separator, 5 is enough. Zero bytes
    // need only the terminator, so size 1 works and size 0 fails.
    const uint8_t bytes[] = {0x0A, 0xFF};
    char out[6];
    EXPECT_EQ(ravu_p2p_misc_hex_to_string(out, 6, bytes, 2, ":"), 0);
    EXPECT_STREQ(out, "0a:ff");
    EXPECT_EQ(ravu_p2p_misc_hex_to_string(out, 5, bytes, 2, ":"), -1);
    EXPECT_EQ(ravu_p2p_misc_hex_to_string(out, 5, bytes, 2, nullptr), 0);
    EXPECT_STREQ(out, "0aff");
    EXPECT_EQ(ravu_p2p_misc_hex_to_string(out, 1, bytes, 0, ":"), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(ravu_p2p_misc_hex_to_string(out, 0, bytes, 0, ":"), -1);

    EXPECT_EQ(ravu_p2p_misc_char_to_lower('Q'), 'q');
    EXPECT_EQ(ravu_p2p_misc_char_to_lower('1'), '1');
    // strncicmp compares at most n characters ignoring case, so a shorter string orders first and
    // n of 0 compares nothing.
    EXPECT_EQ(ravu_p2p_misc_strncicmp("Sha-256", "SHA-256 xx", 7), 0);
    EXPECT_LT(ravu_p2p_misc_strncicmp("abc", "abd", 3), 0);
    EXPECT_EQ(ravu_p2p_misc_strncicmp("abc", "abd", 2), 0);
    EXPECT_EQ(ravu_p2p_misc_strncicmp("ab", "AB", 10), 0); // stops after the terminator
    EXPECT_LT(ravu_p2p_misc_strncicmp("ab", "abc", 10), 0);
    EXPECT_EQ(ravu_p2p_misc_strncicmp("x", "y", 0), 0);
}

TEST(P2pMiscAddr, LiteralTestsAndKinds)
{
    // The literal checks read exactly buf.len bytes. A part above 255 or the wrong family fails,
    // and a host name is neither kind.
    EXPECT_EQ(ravu_p2p_misc_is_ipv4(text_buf("192.0.2.7")), 1);
    EXPECT_EQ(ravu_p2p_misc_is_ipv4(text_buf("192.168.1.300")), 0);
    EXPECT_EQ(ravu_p2p_misc_is_ipv4(text_buf("2001:db8::1")), 0);
    EXPECT_EQ(ravu_p2p_misc_is_ipv6(text_buf("2001:db8::1")), 1);
    EXPECT_EQ(ravu_p2p_misc_is_ip(text_buf("2001:db8::1")), 1);
    EXPECT_EQ(ravu_p2p_misc_is_ip(text_buf("example.test")), 0);
    // Not terminated: only the given length counts.
    const std::string joined = "192.0.2.1999";
    EXPECT_EQ(ravu_p2p_misc_is_ipv4(uv_buf_init(const_cast<char*>(joined.data()), 9)), 1);
    // Only the first 63 characters of a long text are read.
    const std::string padded = "0000:0000:0000:0000:0000:0000:0000:0001" + std::string(31, 'x');
    ASSERT_EQ(padded.size(), 70u);
    // The 70 characters are cut to 63, which is the 39-character address plus 24 x's, so the check
    // fails; at length 39 the address alone passes.
    EXPECT_EQ(ravu_p2p_misc_is_ipv6(text_buf(padded)), 0);
    EXPECT_EQ(ravu_p2p_misc_is_ipv6(uv_buf_init(const_cast<char*>(padded.data()), 39)), 1);

    // Expected kinds: the whole 127 block is loopback, the whole 0 block is unspecified, 169.254
    // and fe80 through febf are link-local, and fec0 is already normal.
    const struct {
        const char* text;
        int32_t kind;
    } cases[] = {
        {"127.0.0.1", RAVU_P2P_AI_LOOPBACK},    {"127.255.1.2", RAVU_P2P_AI_LOOPBACK},
        {"0.0.0.0", RAVU_P2P_AI_UNSPECIFIED},   {"0.1.2.3", RAVU_P2P_AI_UNSPECIFIED},
        {"169.254.9.9", RAVU_P2P_AI_LINKLOCAL}, {"192.0.2.1", RAVU_P2P_AI_NORMAL},
        {"::1", RAVU_P2P_AI_LOOPBACK},          {"fe80::1", RAVU_P2P_AI_LINKLOCAL},
        {"febf::1", RAVU_P2P_AI_LINKLOCAL},     {"fec0::1", RAVU_P2P_AI_NORMAL},
        {"::", RAVU_P2P_AI_UNSPECIFIED},        {"2001:db8::5", RAVU_P2P_AI_NORMAL},
    };
    // Text with a colon is parsed as IPv6 and any other text as IPv4, into a zeroed
    // sockaddr_storage with only the family and address set.
    for (const auto& c : cases) {
        sockaddr_storage ss{};
        if (strchr(c.text, ':') != nullptr) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.text, &sin6->sin6_addr), 1);
        } else {
            auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, c.text, &sin->sin_addr), 1);
        }
        EXPECT_EQ(get_ai_type(reinterpret_cast<sockaddr*>(&ss)), c.kind) << c.text;
    }
}

TEST(P2pMiscTime, TimeoutAndFutureStart)
{
    // check_timeout returns 1 once at least timeout ms have passed since start: 5000 ms against a
    // 5000 ms timeout counts, but 5000 against 60000 does not. A start in the future also counts,
    // as does a zero timeout, and so does an elapsed time of 2^32 ms against the largest 32-bit
    // timeout.
    const uint64_t now = ravu_p2p_misc_get_current_time_ms();
    EXPECT_EQ(ravu_p2p_misc_check_timeout(now, 60000), 0);
    EXPECT_EQ(ravu_p2p_misc_check_timeout(now - 5000, 5000), 1);
    EXPECT_EQ(ravu_p2p_misc_check_timeout(now - 5000, 60000), 0);
    EXPECT_EQ(ravu_p2p_misc_check_timeout(now + 100000, 60000), 1); // start in the future
    EXPECT_EQ(ravu_p2p_misc_check_timeout(now - 0x100000000ull, 0xFFFFFFFFu), 1);
    EXPECT_EQ(ravu_p2p_misc_check_timeout(now, 0), 1);
}

TEST(P2pMiscRand, AlphabetsLengthsAndVariety)
{
    // Expected alphabet: digits, then upper and lower case letters, 62 characters in all.
    const std::string alnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::set<char> seen;
    std::set<std::string> texts;
    for (int i = 0; i < 200; ++i) {
        char s[33];
        // Filling with 'Z' first means a missing terminator would show up as a wrong length.
        memset(s, 'Z', sizeof(s));
        // Size 33 gives 32 characters and the terminator.
        ASSERT_EQ(ravu_p2p_misc_rand_string(s, 33), 0);
        ASSERT_EQ(strlen(s), 32u);
        for (char c : std::string(s)) {
            ASSERT_NE(alnum.find(c), std::string::npos) << c;
            seen.insert(c);
        }
        texts.insert(s);
    }
    EXPECT_EQ(seen.size(), alnum.size()); // 6400 draws reach every character
    // Two hundred distinct strings show that successive calls do not repeat.
    EXPECT_EQ(texts.size(), 200u);

    // The decimal form also writes size-1 characters, here 19 digits for size 20.
    char dec[20];
    ASSERT_EQ(ravu_p2p_misc_rand_string_dec(dec, 20), 0);
    EXPECT_EQ(strlen(dec), 19u);
    EXPECT_EQ(std::string(dec).find_first_not_of("0123456789"), std::string::npos);
    // Size 1 leaves just the terminator; size 0 has no room even for that, so the call returns -1.
    char one[1] = {'x'};
    EXPECT_EQ(ravu_p2p_misc_rand_string(one, 1), 0);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(ravu_p2p_misc_rand_string(one, 0), -1);

    // Raw bytes cover the full range, 255 included.
    std::set<int> values;
    // With 4096 draws, each of the 256 values is all but certain to appear.
    uint8_t bytes[4096];
    ASSERT_EQ(ravu_p2p_misc_rand_hex(bytes, sizeof(bytes)), 0);
    for (uint8_t b : bytes) {
        values.insert(b);
    }
    EXPECT_EQ(values.size(), 256u);
}

TEST(P2pMiscIo, BlockingSwitchAndDumpLine)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Argument 0 sets O_NONBLOCK and 1 clears it, checked through fcntl on the read end of a pipe.
    ravu_p2p_misc_set_blocking(fds[0], 0);
    EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    ravu_p2p_misc_set_blocking(fds[0], 1);
    EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    close(fds[0]);
    close(fds[1]);

    p2ptest::TempDir dir;
    FILE* fp = fopen(dir.file("dump.log").c_str(), "w");
    ASSERT_NE(fp, nullptr);
    // The file receives the dump. File and quiet are reset before fclose, so the logger holds no
    // pointer to the closed stream.
    ravu_p2p_log_set_quiet(1);
    ravu_p2p_log_set_fp(fp);
    const uint8_t few[] = {0x00, 0x7F, 0xAB};
    // Three bytes give one line: the label, then each byte as a space and two lowercase hex
    // digits.
    EXPECT_EQ(ravu_p2p_misc_dump_buf("pkt:", few, 3), 0);
    std::vector<uint8_t> many(1000, 0xCD);
    // 1000 bytes would need 3000 characters after the label, yet the line stays at most 1023
    // bytes, above 1000, and still ends in a newline.
    EXPECT_EQ(ravu_p2p_misc_dump_buf("big:", many.data(), static_cast<int>(many.size())), 0);
    ravu_p2p_log_set_fp(nullptr);
    ravu_p2p_log_set_quiet(0);
    fclose(fp);

    const std::string log = ravu_test::read_file(dir.file("dump.log"));
    EXPECT_NE(log.find("] pkt: 00 7f ab\n"), std::string::npos) << log;
    const size_t start = log.find("big:");
    ASSERT_NE(start, std::string::npos);
    // The line from the label through its newline.
    const std::string line = log.substr(start, log.find('\n', start) - start + 1);
    EXPECT_LE(line.size(), 1023u);
    EXPECT_GT(line.size(), 1000u);
    EXPECT_EQ(line.back(), '\n');
    // Five characters are "big:" and the newline; the rest must be whole three-character groups,
    // so no byte is cut in half.
    EXPECT_EQ((line.size() - 5) % 3, 0u); // whole " cd" groups only
}

} // namespace

} // namespace p2p_misc_test
