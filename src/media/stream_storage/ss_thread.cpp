#include "media/stream_storage/ss_thread.h"

#include "base/sys/thread_stop.h"

#include <openssl/crypto.h>

OPERATE_RET SsThread::start(const CHAR_T* name, UINT_T stack, std::function<void()> body)
{
    join();
    body_ = std::move(body);
    {
        std::lock_guard<std::mutex> g(lock_);
        ended_ = false;
    }
    const THRD_PARAM_S param{stack, 3, name};
    THRD_HANDLE h = nullptr;
    const OPERATE_RET rc = CreateAndStart(&h, nullptr, nullptr, run, this, &param);
    handle_ = rc == OPRT_OK ? h : nullptr;
    return rc;
}

void SsThread::join()
{
    if (handle_ == nullptr) {
        return;
    }
    {
        std::unique_lock<std::mutex> g(lock_);
        ended_cv_.wait(g, [this] { return ended_; });
    }
    // The body has returned: the manager ends the thread and frees its record.
    request_thread_stop(handle_);
    handle_ = nullptr;
    body_ = nullptr;
}

void SsThread::run(void* self)
{
    auto* t = static_cast<SsThread*>(self);
    t->body_();
    // The manager's threads are detached and may still be ending when the
    // process does: the crypto library's state of this thread goes now.
    OPENSSL_thread_stop();
    std::lock_guard<std::mutex> g(t->lock_);
    t->ended_ = true;
    t->ended_cv_.notify_all();
}
