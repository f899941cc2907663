// The log manager. One mutex serialises the shared line buffer and the output
// calls, so lines never interleave. Two things keep it cheap and safe:
// - a line above every level that could apply is refused before the mutex
//   (an atomic ceiling over the global and all module levels), so filtered
//   debug lines cost a few loads;
// - an output that logs again (the online log's MQTT term) gets -1002 instead
//   of deadlocking on the non-recursive mutex.
#include "base/log/log.h"

// Time stamps of log lines. The time service logs back (error lines only, never
// under its own lock): the one pair of base files that use each other.
#include "base/time/uni_time.h"
#include "platform/plat_log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace
{

constexpr const char* kDefOutput = "def_output";
constexpr const char* kUsrOutput = "usr_output";
constexpr const char* kUnregisteredLabel = "RAVU";
constexpr const char* kNullSource = "Null";
constexpr std::array<const char*, 6> sLevelStr = {"Err", "Warn", "Notice", "Info", "Debug", "Trace"};

struct MODULE_LOG_LIST {
    std::string pModuleName;
    LOG_LEVEL logLevel;
};

struct LOG_OUT_NODE_S {
    std::string name;
    LOG_OUTPUT out_term;
};

struct LogManage {
    std::mutex mutex;
    std::atomic<bool> exists{false};
    // Highest level any line could pass with: max(global, every module level).
    std::atomic<LOG_LEVEL> ceiling{-1};
    LOG_LEVEL curLogLevel = LOG_LEVEL_DEBUG;
    std::vector<MODULE_LOG_LIST> listHead; // front = newest
    std::vector<LOG_OUT_NODE_S> log_list;  // front = newest
    FILE* usr_log_file = nullptr;
    INT_T log_buf_len = 0;
    BOOL_T ms_level = FALSE;
    std::unique_ptr<char[]> log_buf;
};

// The manager outlives static destruction: detached threads may still log
// while the process exits.
LogManage& manager()
{
    alignas(LogManage) static unsigned char storage[sizeof(LogManage)];
    static LogManage* const cb = ::new (storage) LogManage();
    return *cb;
}

// Set while this thread is inside the manager (formatting or running outputs).
thread_local bool t_in_log = false;

class InLogScope
{
public:
    InLogScope() { t_in_log = true; }
    ~InLogScope() { t_in_log = false; }
    InLogScope(const InLogScope&) = delete;
    InLogScope& operator=(const InLogScope&) = delete;
};

bool level_valid(LOG_LEVEL level)
{
    return level >= LOG_LEVEL_ERR && level <= LOG_LEVEL_TRACE;
}

// Caller holds the mutex.
void update_ceiling()
{
    LogManage& lm = manager();
    LOG_LEVEL top = lm.curLogLevel;
    for (const auto& m : lm.listHead) {
        top = std::max(top, m.logLevel);
    }
    lm.ceiling.store(top, std::memory_order_relaxed);
}

std::vector<MODULE_LOG_LIST>::iterator find_module(const char* name)
{
    LogManage& lm = manager();
    return std::find_if(lm.listHead.begin(), lm.listHead.end(),
                        [name](const MODULE_LOG_LIST& m) { return m.pModuleName == name; });
}

std::vector<LOG_OUT_NODE_S>::iterator find_term(const char* name)
{
    LogManage& lm = manager();
    return std::find_if(lm.log_list.begin(), lm.log_list.end(),
                        [name](const LOG_OUT_NODE_S& t) { return t.name == name; });
}

// Runs `op` under the mutex when the manager exists; -2 otherwise.
template <typename Op> OPERATE_RET with_manager(Op&& op)
{
    LogManage& lm = manager();
    std::lock_guard<std::mutex> lock(lm.mutex);
    if (!lm.exists.load(std::memory_order_relaxed)) {
        return OPRT_INVALID_PARM;
    }
    return op(lm);
}

// Runs `op` on a registered module under the mutex; -2 / -114 otherwise.
template <typename Op> OPERATE_RET with_module(const char* name, Op&& op)
{
    return with_manager([&](LogManage& lm) {
        auto m = find_module(name);
        if (m == lm.listHead.end()) {
            return OPRT_LOG_MODULE_NOT_REGISTERED;
        }
        op(*m);
        return OPRT_OK;
    });
}

// Caller holds the mutex.
OPERATE_RET add_term_locked(const char* name, LOG_OUTPUT term)
{
    LogManage& lm = manager();
    auto it = find_term(name);
    if (it != lm.log_list.end()) {
        it->out_term = term;
        return OPRT_OK;
    }
    try {
        lm.log_list.insert(lm.log_list.begin(), LOG_OUT_NODE_S{name, term});
    } catch (const std::bad_alloc&) {
        return OPRT_MALLOC_FAILED;
    }
    return OPRT_OK;
}

const char* source_name(const char* path)
{
    if (path == nullptr) {
        return kNullSource;
    }
    if (const char* p = std::strrchr(path, '/')) {
        return p + 1;
    }
    if (const char* p = std::strrchr(path, '\\')) {
        return p + 1;
    }
    return path;
}

// Writes the stamp and label prefix; returns what snprintf reports.
int format_prefix(char* buf, size_t len, const char* label, LOG_LEVEL level, const char* file, INT_T line)
{
    LogManage& lm = manager();
    const SYS_TICK_T now_ms = uni_time_get_posix_ms();
    POSIX_TM_S tm{};
    uni_local_time_get_custom(static_cast<TIME_T>(now_ms / 1000), &tm);
    if (lm.ms_level) {
        return std::snprintf(buf, len, "[%02d-%02d %02d:%02d:%02d:%d %s %s][%s:%d] ", tm.tm_mon + 1,
                             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(now_ms % 1000),
                             label, sLevelStr[static_cast<size_t>(level)], source_name(file), line);
    }
    return std::snprintf(buf, len, "[%02d-%02d %02d:%02d:%02d-- %s %s][%s:%d] ", tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec, label, sLevelStr[static_cast<size_t>(level)],
                         source_name(file), line);
}

// Hands `text` to the terms in list order; `builtin_only` limits it to the
// two built-in terms (what PrintLog does), a raw line goes to every term.
void dispatch(const char* text, bool builtin_only)
{
    LogManage& lm = manager();
    for (const auto& t : lm.log_list) {
        if (t.out_term == nullptr) {
            continue;
        }
        const bool is_usr = t.name == kUsrOutput;
        if (builtin_only && !is_usr && t.name != kDefOutput) {
            continue;
        }
        t.out_term(text, is_usr ? lm.usr_log_file : nullptr);
    }
}

// Filters, formats and dispatches one line; caller holds the mutex. A raw
// line passes every level and goes to every term.
OPERATE_RET print_line_locked(const char* module, LOG_LEVEL level, const char* file, INT_T line,
                              const char* fmt, va_list ap, bool raw)
{
    LogManage& lm = manager();
    const char* label = kUnregisteredLabel;
    LOG_LEVEL limit = lm.curLogLevel;
    if (module != nullptr) {
        if (auto m = find_module(module); m != lm.listHead.end()) {
            label = m->pModuleName.c_str();
            limit = m->logLevel;
        }
    }
    if (!raw && level > limit) {
        return OPRT_LOG_FILTERED;
    }

    const auto len = static_cast<size_t>(lm.log_buf_len);
    char* buf = lm.log_buf.get();
    const int prefix = format_prefix(buf, len, label, level, file, line);
    if (prefix < 1 || fmt == nullptr) {
        return OPRT_LOG_FORMAT_FAILED;
    }
    // A long label or source name may fill the buffer; the body then gets no room.
    const size_t at = std::min(static_cast<size_t>(prefix), len);
    const int body = std::vsnprintf(buf + at, len - at, fmt, ap);
    if (body < 1) {
        return OPRT_LOG_FORMAT_FAILED;
    }
    // The text's own line ends go: every line ends in exactly one CR LF.
    size_t end = std::min(at + static_cast<size_t>(body), len - 1);
    while (end > at && (buf[end - 1] == '\n' || buf[end - 1] == '\r')) {
        --end;
    }
    end = std::min(end, len - 3);
    buf[end] = '\r';
    buf[end + 1] = '\n';
    buf[end + 2] = '\0';
    dispatch(buf, !raw);
    return OPRT_OK;
}

// Checks, then prints one line under the mutex, refusing a call from inside an output.
OPERATE_RET print_line(const char* module, LOG_LEVEL level, const char* file, INT_T line, const char* fmt,
                       va_list ap, bool raw)
{
    LogManage& lm = manager();
    if (!lm.exists.load(std::memory_order_acquire) || !level_valid(level)) {
        return OPRT_INVALID_PARM;
    }
    if ((!raw && level > lm.ceiling.load(std::memory_order_relaxed)) || t_in_log) {
        return OPRT_LOG_FILTERED;
    }
    return with_manager([&](LogManage&) {
        InLogScope scope;
        return print_line_locked(module, level, file, line, fmt, ap, raw);
    });
}

// The platform layer's lines (it lies below this manager) as error lines.
void platform_line(const char* file, int line, const char* text)
{
    PrintLog(nullptr, LOG_LEVEL_ERR, file, line, nullptr, "%s", text);
}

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

OPERATE_RET CreateLogManageAndInit(LOG_LEVEL curLogLevel, INT_T buf_len, LOG_OUTPUT output)
{
    LogManage& lm = manager();
    // A buffer below 3 bytes cannot hold CR LF and the terminator.
    if (!level_valid(curLogLevel) || buf_len < 3 || output == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> lock(lm.mutex);
    if (lm.exists.load(std::memory_order_relaxed)) {
        lm.curLogLevel = curLogLevel;
        update_ceiling();
        return OPRT_OK;
    }
    try {
        lm.log_buf = std::make_unique<char[]>(static_cast<size_t>(buf_len) + 1);
        lm.log_list.clear();
        lm.log_list.push_back(LOG_OUT_NODE_S{kDefOutput, output});
    } catch (const std::bad_alloc&) {
        lm.log_buf.reset();
        lm.log_list.clear();
        return OPRT_MALLOC_FAILED;
    }
    lm.listHead.clear();
    lm.log_buf_len = buf_len;
    lm.curLogLevel = curLogLevel;
    lm.usr_log_file = nullptr;
    lm.ms_level = FALSE;
    update_ceiling();
    lm.exists.store(true, std::memory_order_release);
    plat_log_set_sink(platform_line);
    return OPRT_OK;
}

OPERATE_RET SetLogManageAttr(LOG_LEVEL curLogLevel)
{
    if (!level_valid(curLogLevel)) {
        return OPRT_INVALID_PARM;
    }
    return with_manager([&](LogManage& lm) {
        lm.curLogLevel = curLogLevel;
        update_ceiling();
        return OPRT_OK;
    });
}

OPERATE_RET GetLogManageAttr(LOG_LEVEL* pCurLogLevel)
{
    if (pCurLogLevel == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return with_manager([&](LogManage& lm) {
        *pCurLogLevel = lm.curLogLevel;
        return OPRT_OK;
    });
}

OPERATE_RET SetLogManageFile(FILE* file)
{
    return with_manager([&](LogManage& lm) {
        lm.usr_log_file = file;
        return add_term_locked(kUsrOutput, uni_usr_log_output);
    });
}

OPERATE_RET SetLogManagemtime(BOOL_T if_ms_level)
{
    return with_manager([&](LogManage& lm) {
        lm.ms_level = if_ms_level ? TRUE : FALSE;
        return OPRT_OK;
    });
}

OPERATE_RET SetlogFile(LOG_OUTPUT output)
{
    return AddOutputTerm(kUsrOutput, output);
}

OPERATE_RET AddOutputTerm(const CHAR_T* name, LOG_OUTPUT term)
{
    if (name == nullptr || term == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return with_manager([&](LogManage&) { return add_term_locked(name, term); });
}

VOID_T DelOutputTerm(const CHAR_T* name)
{
    if (name == nullptr) {
        return;
    }
    with_manager([&](LogManage& lm) {
        auto it = find_term(name);
        if (it != lm.log_list.end()) {
            lm.log_list.erase(it);
        }
        return OPRT_OK;
    });
}

OPERATE_RET AddModuleLevel(const CHAR_T* pModuleName, LOG_LEVEL logLevel)
{
    if (pModuleName == nullptr || !level_valid(logLevel)) {
        return OPRT_INVALID_PARM;
    }
    return with_manager([&](LogManage& lm) {
        if (auto m = find_module(pModuleName); m != lm.listHead.end()) {
            m->logLevel = logLevel;
        } else {
            try {
                lm.listHead.insert(lm.listHead.begin(), MODULE_LOG_LIST{pModuleName, logLevel});
            } catch (const std::bad_alloc&) {
                return OPRT_MALLOC_FAILED;
            }
        }
        update_ceiling();
        return OPRT_OK;
    });
}

OPERATE_RET SetModuleLevel(const CHAR_T* pModuleName, LOG_LEVEL logLevel)
{
    if (pModuleName == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return with_module(pModuleName, [&](MODULE_LOG_LIST& m) {
        m.logLevel = logLevel;
        update_ceiling();
    });
}

OPERATE_RET GetModuleLevel(const CHAR_T* pModuleName, LOG_LEVEL* pLogLevel)
{
    if (pModuleName == nullptr || pLogLevel == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return with_module(pModuleName, [&](MODULE_LOG_LIST& m) { *pLogLevel = m.logLevel; });
}

OPERATE_RET DeleteModuleLevel(const CHAR_T* pModuleName)
{
    if (pModuleName == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return with_manager([&](LogManage& lm) {
        auto m = find_module(pModuleName);
        if (m == lm.listHead.end()) {
            return OPRT_LOG_MODULE_NOT_REGISTERED;
        }
        lm.listHead.erase(m);
        update_ceiling();
        return OPRT_OK;
    });
}

OPERATE_RET PrintLogV(const CHAR_T* pModuleName, LOG_LEVEL logLevel, const CHAR_T* pFile, INT_T line,
                      const CHAR_T*, const CHAR_T* pFmt, va_list ap)
{
    return print_line(pModuleName, logLevel, pFile, line, pFmt, ap, false);
}

OPERATE_RET PrintLog(const CHAR_T* pModuleName, LOG_LEVEL logLevel, const CHAR_T* pFile, INT_T line,
                     const CHAR_T* pFunc, const CHAR_T* pFmt, ...)
{
    va_list ap;
    va_start(ap, pFmt);
    const OPERATE_RET r = PrintLogV(pModuleName, logLevel, pFile, line, pFunc, pFmt, ap);
    va_end(ap);
    return r;
}

OPERATE_RET PrintLogRawAt(const CHAR_T* pModuleName, LOG_LEVEL logLevel, const CHAR_T* pFile, INT_T line,
                          const CHAR_T* pFmt, ...)
{
    va_list ap;
    va_start(ap, pFmt);
    const OPERATE_RET r = print_line(pModuleName, logLevel, pFile, line, pFmt, ap, true);
    va_end(ap);
    return r;
}

VOID_T ReleaseLogManage(VOID_T)
{
    LogManage& lm = manager();
    plat_log_set_sink(nullptr);
    std::lock_guard<std::mutex> lock(lm.mutex);
    lm.exists.store(false, std::memory_order_release);
    lm.ceiling.store(-1, std::memory_order_relaxed);
    lm.listHead.clear();
    lm.listHead.shrink_to_fit();
    lm.log_list.clear();
    lm.log_list.shrink_to_fit();
    lm.log_buf.reset();
    lm.log_buf_len = 0;
    lm.usr_log_file = nullptr;
    lm.ms_level = FALSE;
}
