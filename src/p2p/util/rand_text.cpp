/*
 * Produces random alphanumeric or decimal texts and raw random bytes from the platform generator.
 * Texts draw bytes in 64-byte pools and keep only those below a multiple of the alphabet size; on
 * any generator failure the buffer is zeroed.
 */
#include "p2p/util/rand_text.h"

#include "p2p/p2p_log.h"
#include "platform/secure_random.h"

#include <array>
#include <cstring>
#include <string_view>

namespace
{

constexpr std::string_view kAlnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";

// Fills count characters from the alphabet. Bytes at or above the largest
// multiple of the alphabet size are drawn again, so every character is equally
// likely.
int fill_text(char* out, int count, std::string_view alphabet)
{
    // For the 62 alphanumerics the limit is 256 / 62 * 62 = 248, so bytes 248 to 255 are
    // discarded; for the 10 digits it is 250.
    const unsigned limit = 256u / alphabet.size() * alphabet.size();
    std::array<uint8_t, 64> pool{};
    size_t avail = 0;
    for (int i = 0; i < count;) {
        if (avail == 0) {
            if (plat_random_bytes(pool.data(), pool.size()) != 0) {
                return -1;
            }
            avail = pool.size();
        }
        // Bytes are taken from the pool's end; a refill happens only once all 64 are used.
        const uint8_t b = pool[--avail];
        if (b < limit) {
            out[i++] = alphabet[b % alphabet.size()];
        }
    }
    return 0;
}

int rand_text(char* buffer, int n, std::string_view alphabet)
{
    if (buffer == nullptr || n < 1) {
        return -1;
    }
    // Only n - 1 characters are filled; the zero left by this clear terminates the text.
    memset(buffer, 0, static_cast<size_t>(n));
    if (fill_text(buffer, n - 1, alphabet) != 0) {
        memset(buffer, 0, static_cast<size_t>(n));
        ravu_p2p_log_error("random source failed\n");
        return -1;
    }
    return 0;
}

} // namespace

int ravu_p2p_misc_rand_string(char* buffer, int n)
{
    return rand_text(buffer, n, kAlnum);
}

int ravu_p2p_misc_rand_string_dec(char* buffer, int n)
{
    return rand_text(buffer, n, kDigits);
}

int ravu_p2p_misc_rand_hex(uint8_t* buffer, int n)
{
    if (buffer == nullptr || n < 0) {
        return -1;
    }
    if (plat_random_bytes(buffer, static_cast<size_t>(n)) != 0) {
        memset(buffer, 0, static_cast<size_t>(n));
        ravu_p2p_log_error("random source failed\n");
        return -1;
    }
    return 0;
}
