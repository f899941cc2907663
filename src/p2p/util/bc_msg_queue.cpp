/*
 * A mutex-guarded deque of typed, copied message bodies, with one condition variable that wakes
 * blocked pops when a message arrives or the queue closes. Pushes copy the body outside the lock
 * and append it under the lock. Every pop goes through take_front, which hands out the front body
 * in pieces when the caller's buffer is short and removes the message once its last byte is taken.
 * length counts the bytes not yet handed out, and each body is zeroized before it is dropped.
 * After a close, pushes and pops return -1, while queued messages stay until destroy.
 */
#include "p2p/util/bc_msg_queue.h"

#include "p2p/locked.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"

#include <mbedtls/platform_util.h>

#include <algorithm>
#include <array>
#include <cJSON.h>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace
{

struct Message {
    uint32_t type;
    std::vector<uint8_t> body;
    size_t offset; // bytes already handed out by partial pops
    int32_t remaining() const { return static_cast<int32_t>(body.size() - offset); }
    // Bodies carry keys (a DTLS certificate record, an SDP's media key): the
    // copy is wiped before its memory goes back.
    void wipe() { mbedtls_platform_zeroize(body.data(), body.size()); }
};

} // namespace

struct bc_msg_queue {
    std::deque<Message> messages;
    std::mutex mutex;
    // std::condition_variable waits by the steady (monotonic) clock, so a wall
    // clock set back by a cloud time sync cannot stretch a timed pop.
    std::condition_variable cond;
    // Sum of the remaining bytes over all messages, not the number of messages. Destroy logs an
    // error if it does not come back to zero.
    int32_t length = 0;
    int closed = 0;
};

namespace
{

using Lock = std::unique_lock<std::mutex>;

// Takes from the first message; the queue's mutex is held and it is not empty.
int take_front(bc_msg_queue* q, uint32_t* type, void* buffer, int32_t* size)
{
    Message& m = q->messages.front();
    if (type != nullptr) {
        *type = m.type;
    }
    // A negative capacity counts as 0. Example: a 100-byte body read with a 40-byte buffer comes
    // out as 40, 40 and 20, and the message leaves the deque only on the last pop. With capacity 0
    // a non-empty body returns 0 and stays first, while an empty body is removed.
    const int32_t capacity = std::max(*size, 0);
    int32_t taken = m.remaining();
    if (taken > capacity) {
        taken = capacity;
        memcpy(buffer, m.body.data() + m.offset, static_cast<size_t>(taken));
        m.offset += static_cast<size_t>(taken);
    } else {
        if (taken > 0) {
            memcpy(buffer, m.body.data() + m.offset, static_cast<size_t>(taken));
        }
        m.wipe();
        q->messages.pop_front();
    }
    *size = taken;
    q->length -= taken;
    // Wakes one waiting pop to recheck, since the front message may still hold bytes.
    q->cond.notify_one();
    return taken;
}

bool bad_pop_args(bc_msg_queue* q, void* buffer, const int32_t* size)
{
    // A null buffer is accepted only with a capacity of 0 or less, where nothing is copied.
    return q == nullptr || size == nullptr || (buffer == nullptr && *size > 0);
}

std::string log_time_text()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    std::array<char, 16> hms{};
    strftime(hms.data(), hms.size(), "%H:%M:%S", &local);
    std::array<char, 48> text{};
    // Wall-clock local time, with nanoseconds zero-padded to nine digits and a trailing space.
    snprintf(text.data(), text.size(), "%s.%09lu ", hms.data(), static_cast<unsigned long>(ts.tv_nsec));
    return text.data();
}

} // namespace

bc_msg_queue* bc_msg_queue_create()
{
    return ravu_p2p_new<bc_msg_queue>();
}

void bc_msg_queue_destroy(bc_msg_queue* queue)
{
    if (queue == nullptr) {
        return;
    }
    for (Message& m : queue->messages) {
        queue->length -= m.remaining();
        m.wipe();
    }
    queue->messages.clear();
    if (queue->length != 0) {
        ravu_p2p_log_error("destroy msg, remain size = %d\n", queue->length);
    }
    ravu_p2p_delete(queue);
}

int bc_msg_queue_push_back(bc_msg_queue* queue, uint32_t type, const void* data, int32_t size)
{
    if (queue == nullptr || size < 0 || size > BC_MSG_QUEUE_MAX_MSG_SIZE || (data == nullptr && size > 0)) {
        return 0;
    }
    // The body is copied before the lock is taken, so the allocation does not hold up other
    // threads. A size of 0 queues an empty message and returns 0, the same value a failure gives.
    Message m{type, {}, 0};
    try {
        const auto* bytes = static_cast<const uint8_t*>(data);
        m.body.assign(bytes, bytes + size);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    Lock lock(queue->mutex);
    // Checked after the copy, so on a closed queue the copy is simply dropped with m.
    if (queue->closed != 0) {
        return -1;
    }
    try {
        queue->messages.push_back(std::move(m));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    queue->length += size;
    queue->cond.notify_one();
    return size;
}

int bc_msg_queue_push_back_log(bc_msg_queue* queue, uint32_t type, const char* type_text, const char* format,
                               ...)
{
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    // The first vsnprintf consumes ap, so the second formatting pass needs its own copy.
    va_copy(ap2, ap);
    const int need = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string context;
    if (need > 0) {
        // One extra byte holds vsnprintf's terminator and is trimmed afterwards. An empty or
        // failed format leaves context empty.
        context.resize(static_cast<size_t>(need) + 1);
        vsnprintf(context.data(), context.size(), format, ap2);
        context.resize(static_cast<size_t>(need));
    }
    va_end(ap2);

    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) {
        return 0;
    }
    const std::string time_text = log_time_text();
    cJSON_AddStringToObject(root, "type", type_text != nullptr ? type_text : "");
    cJSON_AddStringToObject(root, "time", time_text.c_str());
    cJSON_AddStringToObject(root, "context", context.c_str());
    char* text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (text == nullptr) {
        return 0;
    }
    // The terminator is not queued. A record longer than BC_MSG_QUEUE_MAX_MSG_SIZE is refused, and
    // 0 is returned.
    const int ret = bc_msg_queue_push_back(queue, type, text, static_cast<int32_t>(strlen(text)));
    cJSON_free(text);
    return ret;
}

int bc_msg_queue_pop_front(bc_msg_queue* queue, uint32_t* type, void* buffer, int32_t* size)
{
    if (bad_pop_args(queue, buffer, size)) {
        return -1;
    }
    Lock lock(queue->mutex);
    // The predicate guards against spurious wakeups. closed is tested first, so after a close no
    // queued message is handed out.
    queue->cond.wait(lock, [queue] { return queue->closed != 0 || !queue->messages.empty(); });
    if (queue->closed != 0) {
        return -1;
    }
    return take_front(queue, type, buffer, size);
}

int bc_msg_queue_pop_front_timeout(bc_msg_queue* queue, uint32_t* type, void* buffer, int32_t* size,
                                   uint32_t timeout_ms)
{
    if (bad_pop_args(queue, buffer, size)) {
        return -1;
    }
    Lock lock(queue->mutex);
    // The predicate is checked on each wake, so the wait ends early on a message or a close. A
    // timeout returns with the predicate still false.
    queue->cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [queue] { return queue->closed != 0 || !queue->messages.empty(); });
    if (queue->closed != 0) {
        return -1;
    }
    // Timed out with nothing queued and the queue still open.
    if (queue->messages.empty()) {
        *size = 0;
        return 0;
    }
    return take_front(queue, type, buffer, size);
}

int bc_msg_queue_pop_front_nonblocking(bc_msg_queue* queue, uint32_t* type, void* buffer, int32_t* size)
{
    if (bad_pop_args(queue, buffer, size)) {
        return -1;
    }
    Lock lock(queue->mutex);
    if (queue->closed != 0) {
        return -1;
    }
    if (queue->messages.empty()) {
        return 0;
    }
    return take_front(queue, type, buffer, size);
}

int bc_msg_queue_pop_all(bc_msg_queue* queue, bc_msg_queue* other)
{
    if (queue == nullptr || other == nullptr || queue == other) {
        return -1;
    }
    // std::scoped_lock takes both mutexes with deadlock avoidance. Passing the same queue on both
    // sides is refused above because its mutex cannot be locked twice.
    std::scoped_lock both(queue->mutex, other->mutex);
    if (queue->closed != 0) {
        return -1;
    }
    try {
        for (Message& m : queue->messages) {
            other->messages.push_back(std::move(m));
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // length moves with the messages, so each queue's count stays equal to the bytes it still
    // holds.
    queue->messages.clear();
    other->length += queue->length;
    queue->length = 0;
    // Both sides' waiters are woken, so pops blocked on other can find the new messages.
    queue->cond.notify_all();
    other->cond.notify_all();
    return 0;
}

int32_t bc_msg_queue_get_length(bc_msg_queue* queue)
{
    return ravu_p2p_locked(queue, int32_t{0}, [](bc_msg_queue& q) { return q.length; });
}

void bc_msg_queue_close(bc_msg_queue* queue)
{
    ravu_p2p_locked(queue, 0, [](bc_msg_queue& q) {
        q.closed = 1;
        q.cond.notify_all(); // every waiter, not just one, must see the close
        return 0;
    });
}
