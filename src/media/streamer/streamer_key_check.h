// The encryptor's key check of a streamer connection, on a thread of its own.
// When the order's key digest differs from the held key's, the check fetches
// the key from the cloud, which can take as long as the network's time-outs;
// the streamer thread waits for it only while nothing new was asked of it, so
// a stop or a new order is served at once.
#pragma once

#include "media/crypt/media_encryptor.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class StreamerKeyCheck
{
public:
    StreamerKeyCheck() = default;
    ~StreamerKeyCheck() { join(); }
    StreamerKeyCheck(const StreamerKeyCheck&) = delete;
    StreamerKeyCheck& operator=(const StreamerKeyCheck&) = delete;

    // Checks the key against md5 (32 hex characters) and waits until the
    // check is done (true) or give_up() holds (false; the check goes on and
    // the next run waits for it before starting its own).
    bool run(ENCRYPTOR_S* enc, const CHAR_T* md5, const std::function<bool()>& give_up);
    // Waits for a check still running: at exit, once no run() can start one.
    void join();

private:
    // Waits while a check runs; false when give_up() held first.
    bool wait_done(std::unique_lock<std::mutex>& lock, const std::function<bool()>& give_up);

    std::mutex mtx_;
    std::condition_variable done_;
    bool busy_ = false;
    std::thread thread_;
};
