// Brings up the base services the cloud code runs on (log, DNS cache, system
// timer, "cmmod") once per test process, and records every log line so that a
// test can check what was (and was not) logged.
#pragma once

#include "base/log/log.h"
#include "base/net/dns_cache.h"
#include "base/net/uni_network.h"
#include "base/queue/cmmod.h"
#include "base/time/uni_time.h"
#include "base/timer/sys_timer.h"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <utility>

namespace cloudtest
{

class LogCapture
{
public:
    // Never destroyed: detached service threads may still log during exit.
    static LogCapture& get()
    {
        static LogCapture* c = new LogCapture();
        return *c;
    }
    void add(const char* line)
    {
        std::lock_guard<std::mutex> lock(m_);
        text_ += line;
        ++records_;
    }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(m_);
        return text_;
    }
    // For polls on a log that grows to megabytes: its length, what came
    // after byte `from`, and whether it holds `needle`, without copying it all.
    size_t size()
    {
        std::lock_guard<std::mutex> lock(m_);
        return text_.size();
    }
    std::string text_from(size_t from)
    {
        std::lock_guard<std::mutex> lock(m_);
        return from < text_.size() ? text_.substr(from) : std::string();
    }
    // Where the log stands now (its length and its records so far), and what
    // came after such a mark with the number of records in it: one lock each,
    // so a record of another thread is counted where its text is.
    std::pair<size_t, long> mark()
    {
        std::lock_guard<std::mutex> lock(m_);
        return {text_.size(), records_};
    }
    std::string text_since(std::pair<size_t, long> mark, long* records)
    {
        std::lock_guard<std::mutex> lock(m_);
        *records = records_ - mark.second;
        return mark.first < text_.size() ? text_.substr(mark.first) : std::string();
    }
    bool contains(const std::string& needle, size_t from = 0)
    {
        std::lock_guard<std::mutex> lock(m_);
        return text_.find(needle, from) != std::string::npos;
    }

private:
    std::mutex m_;
    std::string text_;
    long records_ = 0;
};

inline void capture_term(const char* str, FILE* /*file*/)
{
    LogCapture::get().add(str);
}

inline void base_up()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ASSERT_EQ(OPRT_OK, CreateLogManageAndInit(LOG_LEVEL_TRACE, 1024, uni_log_output));
        // PrintLog lines reach only the standard and the user output.
        ASSERT_EQ(OPRT_OK, SetlogFile(capture_term));
        ASSERT_EQ(OPRT_OK, uni_time_init());
        unw_init_dns_cache();
        ASSERT_EQ(OPRT_OK, system_timer_init());
        ASSERT_EQ(OPRT_OK, cmmod_init());
    });
}

} // namespace cloudtest
