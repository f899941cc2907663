/*
 * Writes per-event trace tables to process-wide files, one file for each ikcp_trace_file, and only
 * for the conversation IKCP_TRACE_CONV. Every file is opened lazily on its first row, under the
 * state's one mutex, with a name built from the directory, the table name and the local time. Rows
 * carry a realtime stamp where the table is timed and are flushed one by one. ikcp_set_trace_dir
 * closes every handle and clears the tried flags, so the next row reopens its file in the new
 * directory.
 */
#include "p2p/kcp/ikcp_trace.h"

#include "p2p/kcp/ikcp.h"
#include "platform/device_path.h"
#include "platform/sys_clock.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace
{

struct TraceTable {
    const char* name;
    int columns; // columns after the time stamp (or in all, without one)
    bool timed;
    std::array<const char*, 4> header;
};

constexpr std::array<TraceTable, IKCP_TRACE_COUNT> tables = {{
    {"ikcp_invxmit", 3, false, {"no", "late", "advance", nullptr}},
    {"ikcp_pkt_recv", 2, true, {"time", "no", "times", nullptr}},
    {"ikcp_pkt_send", 3, true, {"time", "no", "num", "fast"}},
    {"ikcp_ack_recv", 1, true, {"time", "no", nullptr, nullptr}},
    {"ikcp_ack_send", 1, true, {"time", "no", nullptr, nullptr}},
}};

struct TraceState {
    std::mutex mutex;
    std::string dir = "/mnt/sdcard";
    std::array<FILE*, IKCP_TRACE_COUNT> files{};
    // Set after the first open attempt, so a failed open is not retried until the directory
    // changes.
    std::array<bool, IKCP_TRACE_COUNT> tried{};
};

TraceState& trace()
{
    static TraceState state;
    return state;
}

// The header ends at the first null entry, so it has two, three or four names.
void write_header(FILE* fp, const TraceTable& t)
{
    const auto& h = t.header;
    if (h[3] != nullptr) {
        fprintf(fp, "%s,%s,%s,%s\n", h[0], h[1], h[2], h[3]);
    } else if (h[2] != nullptr) {
        fprintf(fp, "%s,%s,%s\n", h[0], h[1], h[2]);
    } else {
        fprintf(fp, "%s,%s\n", h[0], h[1]);
    }
}

// Opened once on first use; a file that cannot be opened stays silent.
FILE* open_file(TraceState& st, ikcp_trace_file which)
{
    if (st.tried[which]) {
        return st.files[which];
    }
    st.tried[which] = true;
    // The board's clock, as the application set it (kept inside its time_t).
    const time_t now = plat_time();
    struct tm local {
    };
    plat_localtime_r(&now, &local);
    std::array<char, 16> clock{};
    strftime(clock.data(), clock.size(), "%H-%M-%S", &local);
    // With directory "logs" at 14:05:09 this gives "logs/ikcp_ack_recv.14-05-09.txt", and "a+"
    // appends to a file of that name.
    const std::string path = st.dir + "/" + tables[which].name + "." + clock.data() + ".txt";
    FILE* fp = plat_fopen(path.c_str(), "a+");
    if (fp != nullptr) {
        write_header(fp, tables[which]);
        fflush(fp);
    }
    st.files[which] = fp;
    return fp;
}

} // namespace

// A null or empty directory changes nothing and leaves the open files alone.
void ikcp_set_trace_dir(const char* dir)
{
    if (dir == nullptr || dir[0] == '\0') {
        return;
    }
    TraceState& st = trace();
    std::lock_guard<std::mutex> guard(st.mutex);
    st.dir = dir;
    for (size_t i = 0; i < st.files.size(); ++i) {
        if (st.files[i] != nullptr) {
            fclose(st.files[i]);
        }
        st.files[i] = nullptr;
        st.tried[i] = false;
    }
}

void ikcp_trace_row(uint32_t conv, ikcp_trace_file which, int a, int b, int c)
{
    if (conv != IKCP_TRACE_CONV) {
        return;
    }
    TraceState& st = trace();
    std::lock_guard<std::mutex> guard(st.mutex);
    FILE* fp = open_file(st, which);
    if (fp == nullptr) {
        return;
    }
    const TraceTable& t = tables[which];
    // An untimed table always prints all three values. A timed one prints seconds, nine digits of
    // nanoseconds and then as many values as its column count.
    if (!t.timed) {
        fprintf(fp, "%d, %d, %d\n", a, b, c);
    } else {
        struct timespec ts {
        };
        clock_gettime(CLOCK_REALTIME, &ts);
        const auto sec = static_cast<unsigned long>(ts.tv_sec);
        const auto nsec = static_cast<unsigned long>(ts.tv_nsec);
        if (t.columns == 1) {
            fprintf(fp, "%lu.%09lu, %d\n", sec, nsec, a);
        } else if (t.columns == 2) {
            fprintf(fp, "%lu.%09lu, %d, %d\n", sec, nsec, a, b);
        } else {
            fprintf(fp, "%lu.%09lu, %d, %d, %d\n", sec, nsec, a, b, c);
        }
    }
    fflush(fp);
}
