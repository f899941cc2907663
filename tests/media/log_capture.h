// The log manager with an output that keeps every line, for tests that look
// at what was logged (and at what never may be).
#pragma once

#include "base/log/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace media_test
{

class LogCapture
{
public:
    LogCapture()
    {
        ReleaseLogManage();
        CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, keep);
        clear();
    }
    ~LogCapture() { ReleaseLogManage(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static std::string text()
    {
        const std::lock_guard<std::mutex> lock(mtx());
        std::string all;
        for (const auto& l : lines()) {
            all += l;
        }
        return all;
    }
    static bool has(const std::string& part) { return text().find(part) != std::string::npos; }
    static void clear()
    {
        const std::lock_guard<std::mutex> lock(mtx());
        lines().clear();
    }

private:
    static std::mutex& mtx()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static void keep(const char* str, FILE*)
    {
        const std::lock_guard<std::mutex> lock(mtx());
        lines().emplace_back(str);
    }
};

} // namespace media_test
