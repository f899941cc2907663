/*
 * Allocates, frees and sizes the zero-filled message records of notify_message.h. Each record sits
 * behind a hidden prefix that holds the number of units it was allocated for, and the pointer
 * handed out points just past that prefix. prefix_of steps back over the prefix, so free and
 * capacity only work on pointers from notification_message_malloc.
 */
#include "media/notify/notify_message.h"

#include "base/log/log.h"

#include <cstddef>
#include <cstdlib>

namespace
{

// The record is preceded by the number of units it was allocated for, so a
// pack never writes past it.
struct alignas(std::max_align_t) MessagePrefix {
    // Aligned to max_align_t so that the record placed right after it stays aligned for any member
    // type.
    INT_T capacity;
};

MessagePrefix* prefix_of(const void* message)
{
    // Valid only for pointers returned by notification_message_malloc.
    return reinterpret_cast<MessagePrefix*>(const_cast<char*>(static_cast<const char*>(message)) -
                                            sizeof(MessagePrefix));
}

} // namespace

static_assert(sizeof(NOTIFICATION_MESSAGE_UNIT) == 289, "unit layout");
static_assert(sizeof(NOTIFICATION_MESSAGE) == 68, "record head layout");

INT_T notification_message_malloc(INT_T count, void** message)
{
    if (message == nullptr || count < 0) {
        return 0;
    }
    // For example, count 1 gives 1 * 289 + 68 = 357 bytes, and count 0 still gives the 68-byte
    // head.
    const INT_T size = count * static_cast<INT_T>(sizeof(NOTIFICATION_MESSAGE_UNIT)) +
                       static_cast<INT_T>(sizeof(NOTIFICATION_MESSAGE));
    PR_DEBUG("notification malloc size:%d", size);
    void* block = std::calloc(1, sizeof(MessagePrefix) + static_cast<size_t>(size));
    if (block == nullptr) {
        PR_ERR("notification_message_malloc error. size:%d", size);
        *message = nullptr;
        return 0;
    }
    // Stores the requested unit count, not the byte size, for notification_message_capacity.
    static_cast<MessagePrefix*>(block)->capacity = count;
    *message = static_cast<char*>(block) + sizeof(MessagePrefix);
    return size;
}

OPERATE_RET notification_message_free(void* message)
{
    if (message == nullptr) {
        PR_ERR("input is null");
        return OPRT_COM_ERROR;
    }
    std::free(prefix_of(message));
    return OPRT_OK;
}

INT_T notification_message_capacity(const void* message)
{
    return message == nullptr ? 0 : prefix_of(message)->capacity;
}
