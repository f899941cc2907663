// A MUTEX_HANDLE as a C++ lockable, so that a std::condition_variable_any can
// wait on the same mutex that guards a queue.
#pragma once

#include "base/sys/sync_prims.h"

class HandleLockable
{
public:
    explicit HandleLockable(MUTEX_HANDLE m) : m_(m) {}
    void lock() { MutexLock(m_); }
    void unlock() { MutexUnLock(m_); }

private:
    MUTEX_HANDLE m_;
};
