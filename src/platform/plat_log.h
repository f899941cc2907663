// Lines of the platform layer, which lies below the log manager: the manager
// takes them as its own error lines once it exists (it sets the sink), so the
// device log has one line form; before that, and after it is released, they
// go to standard error.
#pragma once

typedef void (*PLAT_LOG_SINK)(const char* file, int line, const char* text);

// NULL: standard error again.
void plat_log_set_sink(PLAT_LOG_SINK sink);
void plat_log_err(const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

#define PLAT_ERR(fmt, ...) plat_log_err(__FILE__, __LINE__, fmt, ##__VA_ARGS__)
