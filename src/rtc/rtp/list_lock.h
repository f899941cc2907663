// The lock and the closed flag that the video and audio frame lists share:
// every list call holds the list's event-library mutex, and a closed list
// refuses pushes and pops.
#pragma once

#include "p2p/p2p_log.h"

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

// True (logged) when the list is closed; call with the list's lock held.
template <class List> bool rtc_list_refuses(const List* list)
{
    if (list->closed != 0) {
        ravu_p2p_log_warn("frame list closed\n");
        return true;
    }
    return false;
}

template <class List> void rtc_list_close(List* list)
{
    if (list == nullptr) {
        return;
    }
    RtcUvLock lock(&list->mutex);
    list->closed = 1;
    ravu_p2p_log_info("frame list set close flag\n");
}

// 0 open, -1 closed (or no list).
template <class List> int rtc_list_status(List* list)
{
    if (list == nullptr) {
        return -1;
    }
    RtcUvLock lock(&list->mutex);
    return list->closed != 0 ? -1 : 0;
}
