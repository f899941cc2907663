// bc_msg_queue: the queue through which other threads hand typed messages
// (signalling, control, log records) to the engine's threads. Each message body
// is copied in; a pop may take a long body in several pieces.
#pragma once

#include <cstdint>

struct bc_msg_queue;

enum : int32_t { BC_MSG_QUEUE_MAX_MSG_SIZE = 204800 };

bc_msg_queue* bc_msg_queue_create();
// Frees every queued message and the queue. No thread may still use it.
void bc_msg_queue_destroy(bc_msg_queue* queue);

// size when queued; 0 when size is out of range or memory runs out; -1 closed.
int bc_msg_queue_push_back(bc_msg_queue* queue, uint32_t type, const void* data, int32_t size);
// Queues {"type":type_text,"time":"HH:MM:SS.nnnnnnnnn ","context":text} as text.
int bc_msg_queue_push_back_log(bc_msg_queue* queue, uint32_t type, const char* type_text, const char* format,
                               ...) __attribute__((format(printf, 4, 5)));

// On entry *size is the buffer's capacity; on return the bytes copied. A body
// longer than the buffer is handed out in pieces, its rest staying first.
// Returns the bytes copied, or -1 when the queue is (or gets) closed.
int bc_msg_queue_pop_front(bc_msg_queue* queue, uint32_t* type, void* buffer, int32_t* size);
// As pop_front, but gives up after timeout_ms (monotonic clock): *size = 0, returns 0.
int bc_msg_queue_pop_front_timeout(bc_msg_queue* queue, uint32_t* type, void* buffer, int32_t* size,
                                   uint32_t timeout_ms);
// As pop_front, but returns 0 at once (size unchanged) when empty.
int bc_msg_queue_pop_front_nonblocking(bc_msg_queue* queue, uint32_t* type, void* buffer, int32_t* size);
// Moves every message, in order, to the tail of other. -1 when closed.
int bc_msg_queue_pop_all(bc_msg_queue* queue, bc_msg_queue* other);
int32_t bc_msg_queue_get_length(bc_msg_queue* queue);
// Closes the queue and wakes every waiting pop, which then returns -1.
void bc_msg_queue_close(bc_msg_queue* queue);
