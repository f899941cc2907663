#include "p2p/p2p_log.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <ctime>

#include <unistd.h>

namespace
{

// One logger for the process. Fields are atomics so that the unlocked level
// check on hot paths stays well defined when another thread changes a setting.
struct LogState {
    std::atomic<void*> udata{nullptr};
    std::atomic<ravu_p2p_log_lock_fn> lock{nullptr};
    std::atomic<FILE*> fp{nullptr};
    std::atomic<int> level{0};
    std::atomic<int> quiet{0};
};

LogState g_log;

// The device log's one line form, which the SDK's log manager writes too:
// "[MM-DD hh:mm:ss-- P2P Level][src/path:line] text", so that one search
// finds every error whichever writer logged it (fatal shows as "Err").
constexpr std::array<const char*, 6> level_names = {"Trace", "Debug", "Info", "Warn", "Err", "Err"};
constexpr std::array<const char*, 6> level_colors = {"\x1b[94m", "\x1b[36m", "\x1b[32m",
                                                     "\x1b[33m", "\x1b[31m", "\x1b[35m"};

int clamp_level(int level)
{
    if (level < 0) {
        return 0;
    }
    return level >= static_cast<int>(level_names.size()) ? static_cast<int>(level_names.size()) - 1 : level;
}

// One line to out, stamped now; coloured for a person at a terminal only, as
// the codes are noise in a log file. The record is written in one piece: the
// device's other log shares the same file, and a line of it written between
// our stamp and our text would break both.
void write_line(FILE* out, bool colour, int idx, const char* file, int line, const char* fmt, va_list ap)
{
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    std::array<char, 2048> text{};
    int n = colour
                ? snprintf(text.data(), text.size(), "[%02d-%02d %02d:%02d:%02d-- P2P %s%s\x1b[0m][%s:%d] ",
                           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                           level_colors[idx], level_names[idx], file, line)
                : snprintf(text.data(), text.size(), "[%02d-%02d %02d:%02d:%02d-- P2P %s][%s:%d] ",
                           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                           level_names[idx], file, line);
    if (n < 0) {
        return;
    }
    auto used = static_cast<size_t>(n) < text.size() ? static_cast<size_t>(n) : text.size() - 1;
    n = vsnprintf(text.data() + used, text.size() - used, fmt, ap);
    if (n > 0) {
        used += static_cast<size_t>(n) < text.size() - used ? static_cast<size_t>(n) : text.size() - 1 - used;
    }
    // A record cut short still ends its line.
    if (used == text.size() - 1 && text[used - 1] != '\n') {
        text[used - 1] = '\n';
    }
    fwrite(text.data(), 1, used, out);
    fflush(out);
}

} // namespace

void ravu_p2p_log_log(int level, const char* file, int line, const char* fmt, ...)
{
    if (level < g_log.level.load(std::memory_order_relaxed)) {
        return;
    }
    const int idx = clamp_level(level);
    // The file before the lock: one who installs a lock and then a file
    // (a log capture) sees every line written to that file under the lock.
    FILE* fp = g_log.fp.load();
    void* udata = g_log.udata.load();
    const ravu_p2p_log_lock_fn lock = g_log.lock.load();
    if (lock != nullptr) {
        lock(udata, 1);
    }
    if (g_log.quiet.load() == 0) {
        va_list ap;
        va_start(ap, fmt);
        write_line(stderr, isatty(fileno(stderr)) != 0, idx, file, line, fmt, ap);
        va_end(ap);
    }
    if (fp != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        write_line(fp, false, idx, file, line, fmt, ap);
        va_end(ap);
    }
    if (lock != nullptr) {
        lock(udata, 0);
    }
}

void ravu_p2p_log_set_udata(void* udata)
{
    g_log.udata.store(udata);
}
void ravu_p2p_log_set_lock(ravu_p2p_log_lock_fn fn)
{
    g_log.lock.store(fn);
}
void ravu_p2p_log_set_fp(FILE* fp)
{
    g_log.fp.store(fp);
}
void ravu_p2p_log_set_level(int level)
{
    g_log.level.store(level);
}

int ravu_p2p_log_set_quiet(int enable)
{
    const int v = enable != 0 ? 1 : 0;
    g_log.quiet.store(v);
    return v;
}
