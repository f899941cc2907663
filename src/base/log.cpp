// Interim log manager: prints every line with the module label; replaced by the
// full manager (levels, terms, exact prefix).
#include "base/log.h"

#include <mutex>

namespace {
std::mutex g_log_lock;
}

VOID_T uni_log_output(const char* str, FILE*)
{
    std::printf("%s", str);
    std::fflush(stdout);
}

VOID_T uni_usr_log_output(const char* str, FILE* file)
{
    if (file != nullptr) {
        std::fputs(str, file);
    }
}

OPERATE_RET PrintLogV(const CHAR_T* pModuleName, LOG_LEVEL logLevel, const CHAR_T* pFile, INT_T line,
                      const CHAR_T*, const CHAR_T* pFmt, va_list ap)
{
    if (logLevel < 0 || logLevel > 5) {
        return -2;
    }
    char buf[1024];
    std::lock_guard<std::mutex> guard(g_log_lock);
    int n = std::snprintf(buf, sizeof(buf), "[%s %d][%s:%d] ", pModuleName ? pModuleName : "RAVU", logLevel,
                          pFile ? pFile : "Null", line);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) {
        return -1003;
    }
    std::vsnprintf(buf + n, sizeof(buf) - static_cast<size_t>(n), pFmt, ap);
    std::printf("%s\r\n", buf);
    return 0;
}

OPERATE_RET PrintLog(const CHAR_T* pModuleName, LOG_LEVEL logLevel, const CHAR_T* pFile, INT_T line,
                     const CHAR_T* pFunc, const CHAR_T* pFmt, ...)
{
    va_list ap;
    va_start(ap, pFmt);
    OPERATE_RET r = PrintLogV(pModuleName, logLevel, pFile, line, pFunc, pFmt, ap);
    va_end(ap);
    return r;
}

OPERATE_RET PrintLogRaw(const CHAR_T* pFmt, ...)
{
    std::lock_guard<std::mutex> guard(g_log_lock);
    va_list ap;
    va_start(ap, pFmt);
    std::vprintf(pFmt, ap);
    va_end(ap);
    return 0;
}
