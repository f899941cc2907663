// Interim log manager: prints every line with the module label; replaced by the
// full manager (levels, terms, exact prefix).
#include "base/log.h"

#include <mutex>
#include <string>

namespace
{
// Serialises PrintLogV and PrintLogRaw so that their output never interleaves.
std::mutex g_log_lock;
// While null, lines go to stdout only; SetLogManageFile and SetlogFile install it.
LOG_OUTPUT g_usr_output = nullptr;
FILE* g_usr_file = nullptr;
} // namespace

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
    // Levels outside 0..5 are refused with -2 before the lock is taken.
    if (logLevel < 0 || logLevel > 5) {
        return -2;
    }
    char buf[1024];
    std::lock_guard<std::mutex> guard(g_log_lock);
    int n = std::snprintf(buf, sizeof(buf), "[%s %d][%s:%d] ", pModuleName ? pModuleName : "RAVU", logLevel,
                          pFile ? pFile : "Null", line);
    // A prefix that fills the buffer leaves no room for text, so the line is dropped.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) {
        return -1003;
    }
    // The body is cut off silently where the 1024-byte buffer ends.
    std::vsnprintf(buf + n, sizeof(buf) - static_cast<size_t>(n), pFmt, ap);
    std::printf("%s\r\n", buf);
    if (g_usr_output != nullptr) {
        std::string line = std::string(buf) + "\r\n";
        // Called with g_log_lock held, so the output must not log through this file.
        g_usr_output(line.c_str(), g_usr_file);
    }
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
    // No prefix and no line end are added, and the user output never sees raw text.
    std::vprintf(pFmt, ap);
    va_end(ap);
    return 0;
}

// Takes and ignores its arguments and returns 0, as do the other setters below without a body.
OPERATE_RET CreateLogManageAndInit(LOG_LEVEL, INT_T, LOG_OUTPUT)
{
    return 0;
}
OPERATE_RET SetLogManageAttr(LOG_LEVEL)
{
    return 0;
}
OPERATE_RET GetLogManageAttr(LOG_LEVEL* l)
{
    *l = 4;
    return 0;
}
OPERATE_RET SetLogManageFile(FILE* file)
{
    g_usr_file = file;
    // SetlogFile can later replace this writer while keeping the file.
    g_usr_output = uni_usr_log_output;
    return 0;
}
OPERATE_RET SetLogManagemtime(BOOL_T)
{
    return 0;
}
OPERATE_RET SetlogFile(LOG_OUTPUT output)
{
    g_usr_output = output;
    return 0;
}
OPERATE_RET AddOutputTerm(const CHAR_T*, LOG_OUTPUT)
{
    return 0;
}
VOID_T DelOutputTerm(const CHAR_T*) {}
OPERATE_RET AddModuleLevel(const CHAR_T*, LOG_LEVEL)
{
    return 0;
}
OPERATE_RET SetModuleLevel(const CHAR_T*, LOG_LEVEL)
{
    return 0;
}
OPERATE_RET GetModuleLevel(const CHAR_T*, LOG_LEVEL*)
{
    // Module levels are never kept, so every query reports -114.
    return -114;
}
OPERATE_RET DeleteModuleLevel(const CHAR_T*)
{
    return -114;
}
VOID_T ReleaseLogManage(VOID_T) {}
