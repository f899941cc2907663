/*
 * Runs the encryptor's key check on a worker thread while the caller waits in 10 ms slices,
 * polling give_up between them. busy_, guarded by mtx_, marks a running check; the worker clears
 * it under the lock and notifies done_. run first waits out any earlier check and joins its
 * finished thread before starting a new one. The digest is captured by value, so the worker never
 * reads the caller's string.
 */
#include "media/streamer/streamer_key_check.h"

#include "base/log/log.h"
#include "platform/thread_name.h"

#include <array>
#include <chrono>
#include <cstring>

namespace
{

// How often a waiting streamer thread looks at its requests.
constexpr std::chrono::milliseconds kLook{10};

} // namespace

bool StreamerKeyCheck::wait_done(std::unique_lock<std::mutex>& lock, const std::function<bool()>& give_up)
{
    while (busy_) {
        if (give_up()) {
            return false;
        }
        // A timed wait rather than a plain one makes give_up get polled at least every 10 ms even
        // when no notification comes.
        done_.wait_for(lock, kLook);
    }
    return true;
}

bool StreamerKeyCheck::run(ENCRYPTOR_S* enc, const CHAR_T* md5, const std::function<bool()>& give_up)
{
    std::unique_lock<std::mutex> lock(mtx_);
    // One check at a time: one left running by an earlier connection first.
    if (!wait_done(lock, give_up)) {
        return false;
    }
    if (thread_.joinable()) {
        thread_.join(); // done: it only returns after clearing busy_
    }
    std::array<CHAR_T, ENCRYPTOR_KEY_MD5_LEN + 1> digest{};
    // At most 32 characters are copied; the zero-initialised array keeps the copy terminated.
    std::memcpy(digest.data(), md5, strnlen(md5, ENCRYPTOR_KEY_MD5_LEN));
    busy_ = true;
    thread_ = std::thread([this, enc, digest] {
        plat_thread_name("key_check");
        enc->CheckAndUpdateEncKey(reinterpret_cast<const BYTE_T*>(digest.data()));
        {
            const std::lock_guard<std::mutex> done(mtx_);
            busy_ = false;
        }
        done_.notify_all();
    });
    if (!wait_done(lock, give_up)) {
        PR_NOTICE("key check still running, connection given up");
        return false;
    }
    return true;
}

void StreamerKeyCheck::join()
{
    std::thread t;
    {
        const std::lock_guard<std::mutex> lock(mtx_);
        // The thread is taken out under the lock but joined outside it, because the worker locks
        // mtx_ to clear busy_ before it ends.
        t = std::move(thread_);
    }
    if (t.joinable()) {
        t.join();
    }
}
