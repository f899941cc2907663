// What the kernel says of a thread of this process: a test that must act only
// once another thread is blocked (on a lock, a condition, a join) waits for
// that state instead of sleeping a guessed while.
#pragma once

#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace ravu_test
{

// The calling thread's id, as /proc/self/task lists it.
inline pid_t this_tid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// True once the thread is asleep in the kernel (blocked on a futex).
inline bool thread_sleeping(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close_paren = line.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'S';
}

} // namespace ravu_test
