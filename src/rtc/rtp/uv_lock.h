// Holds an event-library mutex for a scope.
#pragma once

#include <uv.h>

class RtcUvLock
{
public:
    explicit RtcUvLock(uv_mutex_t* mutex) : mutex_(mutex) { uv_mutex_lock(mutex_); }
    ~RtcUvLock() { uv_mutex_unlock(mutex_); }
    RtcUvLock(const RtcUvLock&) = delete;
    RtcUvLock& operator=(const RtcUvLock&) = delete;

private:
    uv_mutex_t* mutex_;
};
