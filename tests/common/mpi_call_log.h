// The media emulator's call log ("/tmp/mpi_calls.jsonl" under the device root),
// one JSON line per call, read back for tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/device_path.h"
#include "platform/media/mpi_emu.h"

namespace ravu_test
{

struct LoggedCall {
    std::string call;
    std::vector<long long> args;
    int ret = 0;
};

inline std::vector<LoggedCall> ReadCallLog()
{
    std::vector<LoggedCall> calls;
    std::ifstream in(plat_device_path(MPI_EMU_CALL_LOG));
    std::string line;
    while (std::getline(in, line)) {
        // A line without its end is still being written by a running thread.
        if (in.eof()) {
            break;
        }
        LoggedCall c;
        const size_t a = line.find("\"call\":\"");
        const size_t b = line.find('"', a + 8);
        const size_t args = line.find("\"args\":[");
        const size_t args_end = line.find(']', args);
        const size_t ret = line.find("\"ret\":");
        if (a == std::string::npos || b == std::string::npos || args == std::string::npos ||
            ret == std::string::npos) {
            ADD_FAILURE() << "bad call log line: " << line;
            continue;
        }
        c.call = line.substr(a + 8, b - a - 8);
        std::string list = line.substr(args + 8, args_end - args - 8);
        size_t pos = 0;
        while (pos < list.size()) {
            size_t used = 0;
            c.args.push_back(std::stoll(list.substr(pos), &used));
            pos += used + 1;
        }
        c.ret = std::stoi(line.substr(ret + 6));
        calls.push_back(c);
    }
    return calls;
}

// Names of the logged calls, in order, keeping only those that start with one
// of the prefixes.
inline std::vector<std::string> CallNames(const std::vector<std::string>& prefixes)
{
    std::vector<std::string> names;
    for (const LoggedCall& c : ReadCallLog()) {
        for (const std::string& p : prefixes) {
            if (c.call.compare(0, p.size(), p) == 0) {
                names.push_back(c.call);
                break;
            }
        }
    }
    return names;
}

inline std::vector<LoggedCall> CallsNamed(const std::string& name)
{
    std::vector<LoggedCall> out;
    for (const LoggedCall& c : ReadCallLog()) {
        if (c.call == name) {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace ravu_test
