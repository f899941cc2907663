/*
 * Formats platform error lines and passes each to the one sink held in an atomic pointer. With no
 * sink set, a line goes to standard error. plat_log_esc prepares outside text for such lines.
 */
#include "platform/plat_log.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace
{

std::atomic<PLAT_LOG_SINK> g_plat_log_sink{nullptr};

} // namespace

std::string plat_log_esc(std::string_view text)
{
    constexpr size_t kShown = 64;
    std::string out;
    for (size_t i = 0; i < text.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Any byte outside 0x20 to 0x7e, and the backslash itself, becomes four characters; a
        // newline, for example, becomes "\x0a".
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            std::array<char, 5> hex{};
            std::snprintf(hex.data(), hex.size(), "\\x%02x", c);
            out += hex.data();
        }
    }
    if (text.size() > kShown) {
        out += "...";
    }
    return out;
}

void plat_log_set_sink(PLAT_LOG_SINK sink)
{
    g_plat_log_sink.store(sink);
}

void plat_log_err(const char* file, int line, const char* fmt, ...)
{
    // A formatted line longer than 511 bytes is cut by vsnprintf, which still ends the buffer in a
    // NUL.
    std::array<char, 512> text{};
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text.data(), text.size(), fmt, ap);
    va_end(ap);
    const PLAT_LOG_SINK sink = g_plat_log_sink.load();
    if (sink != nullptr) {
        sink(file, line, text.data());
    } else {
        std::fprintf(stderr, "%s\n", text.data());
    }
}
