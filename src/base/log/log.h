// The log manager: one process-wide manager with a global level, per-module
// levels, a fixed line buffer and named output terms.
#pragma once

#include "base/types.h"

#include <cstdarg>
#include <cstdio>

typedef int LOG_LEVEL;
enum : LOG_LEVEL {
    LOG_LEVEL_ERR = 0,
    LOG_LEVEL_WARN = 1,
    LOG_LEVEL_NOTICE = 2,
    LOG_LEVEL_INFO = 3,
    LOG_LEVEL_DEBUG = 4,
    LOG_LEVEL_TRACE = 5,
};

// An output term. "usr_output" is also handed the user log file; others get NULL.
typedef void (*LOG_OUTPUT)(const char* str, FILE* file);

OPERATE_RET CreateLogManageAndInit(LOG_LEVEL curLogLevel, INT_T buf_len, LOG_OUTPUT output);
OPERATE_RET SetLogManageAttr(LOG_LEVEL curLogLevel);
OPERATE_RET GetLogManageAttr(LOG_LEVEL* pCurLogLevel);
OPERATE_RET SetLogManageFile(FILE* file);
OPERATE_RET SetLogManagemtime(BOOL_T if_ms_level);
OPERATE_RET SetlogFile(LOG_OUTPUT output);
OPERATE_RET AddOutputTerm(const CHAR_T* name, LOG_OUTPUT term);
VOID_T DelOutputTerm(const CHAR_T* name);
OPERATE_RET AddModuleLevel(const CHAR_T* pModuleName, LOG_LEVEL logLevel);
OPERATE_RET SetModuleLevel(const CHAR_T* pModuleName, LOG_LEVEL logLevel);
OPERATE_RET GetModuleLevel(const CHAR_T* pModuleName, LOG_LEVEL* pLogLevel);
OPERATE_RET DeleteModuleLevel(const CHAR_T* pModuleName);
// 0 printed; -2 no manager or level outside 0..5; -1002 filtered out, or called
// from inside an output term (an output must not log); -1003 formatting failed.
OPERATE_RET PrintLog(const CHAR_T* pModuleName, LOG_LEVEL logLevel, const CHAR_T* pFile, INT_T line,
                     const CHAR_T* pFunc, const CHAR_T* pFmt, ...) __attribute__((format(printf, 6, 7)));
OPERATE_RET PrintLogV(const CHAR_T* pModuleName, LOG_LEVEL logLevel, const CHAR_T* pFile, INT_T line,
                      const CHAR_T* pFunc, const CHAR_T* pFmt, va_list ap);
// A raw line: the same line form, but no level filter applies and it reaches
// every output term, the online log's realtime outputs too (they get nothing
// else). Return values as PrintLog's, without -1002 for a filtered level.
OPERATE_RET PrintLogRawAt(const CHAR_T* pModuleName, LOG_LEVEL logLevel, const CHAR_T* pFile, INT_T line,
                          const CHAR_T* pFmt, ...) __attribute__((format(printf, 5, 6)));
VOID_T ReleaseLogManage(VOID_T);

// The built-in outputs: "def_output" (stdout, flushed) and "usr_output" (the user file).
VOID_T uni_log_output(const char* str, FILE* file);
VOID_T uni_usr_log_output(const char* str, FILE* file);

// Per-call-site macros. A file may name its module by defining RAVU_LOG_MODULE
// before including this header; lines of an unregistered module print as "RAVU".
// Every line has one form, "[MM-DD hh:mm:ss-- LABEL Level][file:line] text"
// ending in CR LF; line ends at the end of the text are the logger's to add.
#ifndef RAVU_LOG_MODULE
#define RAVU_LOG_MODULE nullptr
#endif
#define PR_LOG_AT(level, fmt, ...)                                                                           \
    PrintLog(RAVU_LOG_MODULE, (level), __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_ERR(fmt, ...) PR_LOG_AT(LOG_LEVEL_ERR, fmt, ##__VA_ARGS__)
#define PR_WARN(fmt, ...) PR_LOG_AT(LOG_LEVEL_WARN, fmt, ##__VA_ARGS__)
#define PR_NOTICE(fmt, ...) PR_LOG_AT(LOG_LEVEL_NOTICE, fmt, ##__VA_ARGS__)
#define PR_INFO(fmt, ...) PR_LOG_AT(LOG_LEVEL_INFO, fmt, ##__VA_ARGS__)
#define PR_DEBUG(fmt, ...) PR_LOG_AT(LOG_LEVEL_DEBUG, fmt, ##__VA_ARGS__)
#define PR_TRACE(fmt, ...) PR_LOG_AT(LOG_LEVEL_TRACE, fmt, ##__VA_ARGS__)
// Raw lines (PrintLogRawAt) of the application's own record: always printed.
#define PR_RAW_AT(level, fmt, ...)                                                                           \
    PrintLogRawAt(RAVU_LOG_MODULE, (level), __FILE__, __LINE__, fmt, ##__VA_ARGS__)
#define PR_RAW_ERR(fmt, ...) PR_RAW_AT(LOG_LEVEL_ERR, fmt, ##__VA_ARGS__)
#define PR_RAW_WARN(fmt, ...) PR_RAW_AT(LOG_LEVEL_WARN, fmt, ##__VA_ARGS__)
#define PR_RAW_NOTICE(fmt, ...) PR_RAW_AT(LOG_LEVEL_NOTICE, fmt, ##__VA_ARGS__)
#define PR_RAW_INFO(fmt, ...) PR_RAW_AT(LOG_LEVEL_INFO, fmt, ##__VA_ARGS__)
// A raw line without a level of its own: a notice.
#define PrintLogRaw(fmt, ...) PR_RAW_NOTICE(fmt, ##__VA_ARGS__)
