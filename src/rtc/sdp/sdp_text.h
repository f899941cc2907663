// Text helpers of the SDP code: copies cut to their field, bounded numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Copies at most N - 1 characters of text and terminates.
template <size_t N> void sdp_copy(char (&dst)[N], std::string_view text)
{
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    if (n > 0) {
        std::memcpy(dst, text.data(), n);
    }
    dst[n] = '\0';
}

template <size_t N> void sdp_copy(char (&dst)[N], const char* text)
{
    sdp_copy(dst, std::string_view(text == nullptr ? "" : text));
}

// A decimal number of at most max; false for anything else.
inline bool sdp_number(std::string_view text, uint32_t max, uint32_t* out)
{
    if (text.empty() || text.size() > 10) {
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// The next blank-separated word of *rest, which moves past it.
inline std::string_view sdp_word(std::string_view* rest)
{
    size_t start = rest->find_first_not_of(' ');
    if (start == std::string_view::npos) {
        *rest = std::string_view();
        return std::string_view();
    }
    size_t end = rest->find(' ', start);
    if (end == std::string_view::npos) {
        end = rest->size();
    }
    std::string_view word = rest->substr(start, end - start);
    *rest = rest->substr(end);
    return word;
}
