// Lines of the platform layer, which lies below the log manager: the manager
// takes them as its own error lines once it exists (it sets the sink), so the
// device log has one line form; before that, and after it is released, they
// go to standard error.
#pragma once

#include <string>
#include <string_view>

typedef void (*PLAT_LOG_SINK)(const char* file, int line, const char* text);

// NULL: standard error again.
void plat_log_set_sink(PLAT_LOG_SINK sink);
void plat_log_err(const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

#define PLAT_ERR(fmt, ...) plat_log_err(__FILE__, __LINE__, fmt, ##__VA_ARGS__)

// Outside text for a platform line (the log's own escaper lies above this
// layer): printable ASCII as it is, every other byte and the backslash as
// "\xNN"; past 64 bytes it is cut and ends in "...".
std::string plat_log_esc(std::string_view text);
