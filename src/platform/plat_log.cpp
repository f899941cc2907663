#include "platform/plat_log.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace
{

std::atomic<PLAT_LOG_SINK> g_plat_log_sink{nullptr};

} // namespace

void plat_log_set_sink(PLAT_LOG_SINK sink)
{
    g_plat_log_sink.store(sink);
}

void plat_log_err(const char* file, int line, const char* fmt, ...)
{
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
