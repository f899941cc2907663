// What the kernel says of a thread of this process: a test that must act only
// once another thread is blocked (on a lock, a condition, a join) waits for
// that state instead of sleeping a guessed while.
#pragma once

#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "common/wait_until.h"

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

// Calls visit(tid, name) for each of this process's threads until it returns true.
template <typename Visit> void for_each_thread(Visit visit)
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return;
    }
    while (const dirent* e = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        if (e->d_name[0] != '.' && std::getline(comm, line) &&
            visit(static_cast<pid_t>(std::stol(e->d_name)), line)) {
            break;
        }
    }
    closedir(tasks);
}

// The first of this process's threads of that name that `also` accepts
// (0 when there is none).
template <typename Also> pid_t first_thread_named(const std::string& name, Also also)
{
    pid_t found = 0;
    for_each_thread([&](pid_t tid, const std::string& n) {
        if (n == name && also(tid)) {
            found = tid;
        }
        return found != 0;
    });
    return found;
}

// The names of this process's threads.
inline std::multiset<std::string> thread_names()
{
    std::multiset<std::string> names;
    for_each_thread([&](pid_t, const std::string& n) {
        names.insert(n);
        return false;
    });
    return names;
}

// The id of this process's thread of that name (0 when there is none).
inline pid_t thread_named(const std::string& name)
{
    return first_thread_named(name, [](pid_t) { return true; });
}

// A thread of that name that sleeps now (0 when there is none). A thread
// joined a moment ago may still be listed under the same name while the
// kernel reaps it: asked again on every poll, the live one is found.
inline pid_t sleeping_thread_named(const std::string& name)
{
    return first_thread_named(name, thread_sleeping);
}

// How many times the thread went to sleep of its own accord (-1 once it is gone).
inline long thread_sleeps(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::stol(line.substr(key.size()));
        }
    }
    return -1;
}

// The id of the thread of that name once it has taken its name (a thread
// names itself once it runs), 0 when none does within the limit.
inline pid_t wait_thread_named(const std::string& name, std::chrono::milliseconds limit = kHungRunLimit)
{
    pid_t tid = 0;
    wait_until([&] { return (tid = thread_named(name)) != 0; }, limit);
    return tid;
}

// Waits until the thread goes to sleep anew: seen asleep, then asleep again
// with more sleeps counted. A timed wait it sits in then has just begun, so
// what ends it early is a wake-up, not its bound.
inline bool wait_new_sleep(pid_t tid, std::chrono::milliseconds limit = kHungRunLimit)
{
    long seen = -1;
    return wait_until(
        [&] {
            if (!thread_sleeping(tid)) {
                return false;
            }
            const long n = thread_sleeps(tid);
            const bool anew = seen >= 0 && n > seen;
            seen = n;
            return anew;
        },
        limit);
}

// True while the thread sleeps without a time limit: in a futex wait (a
// condition waited on with no deadline, a lock) or a poll with none. It makes
// no pass until a descriptor or another thread wakes it. A timed wait,
// however long, does not count.
inline bool thread_waits_without_deadline(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    std::string a0, a1, a2, a3;
    if (!(f >> nr >> a0 >> a1 >> a2 >> a3)) {
        return false;
    }
    const bool endless = (nr == SYS_futex && a3 == "0x0") || (nr == SYS_ppoll && a2 == "0x0")
#ifdef SYS_poll
                         || (nr == SYS_poll && (a2 == "0xffffffff" || a2 == "0xffffffffffffffff"))
#endif
        ;
    return endless && thread_sleeping(tid);
}

// The limit in milliseconds of the poll the thread sleeps in now: -1 for a
// poll with none, -2 when it sleeps in no poll (or not at all).
inline long thread_poll_limit_ms(pid_t tid)
{
#ifdef SYS_poll
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    std::string a0, a1, a2;
    if (!(f >> nr >> a0 >> a1 >> a2) || nr != SYS_poll || !thread_sleeping(tid)) {
        return -2;
    }
    return static_cast<long>(static_cast<int>(std::stoul(a2, nullptr, 16)));
#else
    (void)tid;
    return -2;
#endif
}

// Waits until the thread of that name sleeps with no deadline.
inline bool wait_thread_resting(const std::string& name, std::chrono::milliseconds limit = kHungRunLimit)
{
    return wait_until(
        [&] {
            const pid_t tid = thread_named(name);
            return tid != 0 && thread_waits_without_deadline(tid);
        },
        limit);
}

} // namespace ravu_test
