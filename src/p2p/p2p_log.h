// The P2P library's own levelled logger. It writes to standard error (coloured
// when that is a terminal) and optionally to a file; it is deliberately
// separate from the SDK's log manager so the connectivity library stays usable
// on its own, but writes the manager's line form ("[MM-DD hh:mm:ss-- P2P
// Err][src/path:line] text"), so the device log has one.
#pragma once

#include <cstdio>

enum {
    RAVU_P2P_LOG_TRACE = 0,
    RAVU_P2P_LOG_DEBUG = 1,
    RAVU_P2P_LOG_INFO = 2,
    RAVU_P2P_LOG_WARN = 3,
    RAVU_P2P_LOG_ERROR = 4,
    RAVU_P2P_LOG_FATAL = 5,
};

// lock is 1 to take the caller's lock, 0 to release it.
typedef void (*ravu_p2p_log_lock_fn)(void* udata, int lock);

void ravu_p2p_log_log(int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

void ravu_p2p_log_set_udata(void* udata);
void ravu_p2p_log_set_lock(ravu_p2p_log_lock_fn fn);
void ravu_p2p_log_set_fp(FILE* fp);
void ravu_p2p_log_set_level(int level);
// Stores 1 for a non-zero flag, else 0, and returns what was stored.
int ravu_p2p_log_set_quiet(int enable);

// The source path from its "src/" folder on, as the log lines show it.
constexpr const char* ravu_p2p_log_short_file(const char* path)
{
    const char* start = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (p[0] == 's' && p[1] == 'r' && p[2] == 'c' && p[3] == '/' && (p == path || p[-1] == '/')) {
            start = p;
        }
    }
    return start;
}

#define RAVU_P2P_LOG_AT(level, ...)                                                                          \
    ravu_p2p_log_log((level), ravu_p2p_log_short_file(__FILE__), __LINE__, __VA_ARGS__)
#define ravu_p2p_log_trace(...) RAVU_P2P_LOG_AT(RAVU_P2P_LOG_TRACE, __VA_ARGS__)
#define ravu_p2p_log_debug(...) RAVU_P2P_LOG_AT(RAVU_P2P_LOG_DEBUG, __VA_ARGS__)
#define ravu_p2p_log_info(...) RAVU_P2P_LOG_AT(RAVU_P2P_LOG_INFO, __VA_ARGS__)
#define ravu_p2p_log_warn(...) RAVU_P2P_LOG_AT(RAVU_P2P_LOG_WARN, __VA_ARGS__)
#define ravu_p2p_log_error(...) RAVU_P2P_LOG_AT(RAVU_P2P_LOG_ERROR, __VA_ARGS__)
#define ravu_p2p_log_fatal(...) RAVU_P2P_LOG_AT(RAVU_P2P_LOG_FATAL, __VA_ARGS__)
