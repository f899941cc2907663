// A thread of the SD-card services on the base thread manager, with the stack
// size it needs, joined when its service stops (the manager's threads are
// detached: the body reports its end here, then the record is let go).
#pragma once

#include "base/sys/thread_mgr.h"

#include <condition_variable>
#include <functional>
#include <mutex>

class SsThread
{
public:
    SsThread() = default;
    SsThread(const SsThread&) = delete;
    SsThread& operator=(const SsThread&) = delete;
    ~SsThread() { join(); }

    // Starts `body` on a thread named `name` with `stack` bytes; the manager's
    // result code (the thread runs only on OPRT_OK).
    OPERATE_RET start(const CHAR_T* name, UINT_T stack, std::function<void()> body);
    // True from a successful start until join.
    bool joinable() const { return handle_ != nullptr; }
    // Waits until the body returned and releases the thread.
    void join();

private:
    static void run(void* self);

    THRD_HANDLE handle_ = nullptr;
    std::function<void()> body_;
    std::mutex lock_;
    std::condition_variable ended_cv_;
    bool ended_ = false;
};

// Stack sizes of the services' threads (bytes).
#define SS_RECORD_STACK (256 * 1024)
#define SS_MONITOR_STACK (256 * 1024)
#define SS_PB_STACK (1024 * 1024)
#define SS_DL_STACK (512 * 1024)
