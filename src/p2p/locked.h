// Runs f on a record under the record's own mutex; a null record gives the
// fallback. Serves the many one-line getters of the thread-safe queues.
#pragma once

#include <mutex>

template <class Record, class Result, class Fn>
Result ravu_p2p_locked(Record* record, Result fallback, Fn&& fn)
{
    if (record == nullptr) {
        return fallback;
    }
    std::lock_guard<std::mutex> guard(record->mutex);
    return fn(*record);
}
