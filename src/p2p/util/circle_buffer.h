// circle_buffer: a thread-safe byte ring of fixed capacity. Writes that do not
// fit are cut to the free room; pieces are reported so a caller can see where
// its bytes landed.
#pragma once

#include <cstdint>

struct circle_buffer;

circle_buffer* circle_buffer_create(int32_t capacity);
void circle_buffer_destroy(circle_buffer* ring);

// Bytes written (what does not fit is dropped), 0 for no data, -1 closed. The
// pieces written are reported through the non-null out-pointers; a piece not
// written is reported as {null, 0}.
int circle_buffer_push_back(circle_buffer* ring, const void* data, int32_t length, uint8_t** first,
                            int32_t* first_len, uint8_t** second, int32_t* second_len);
// Bytes taken (copied to destination unless it is null), 0 for length < 1, -1 closed.
int circle_buffer_pop_front(circle_buffer* ring, void* destination, int32_t length);
// The used bytes as two pieces (from the read offset, then from the block start).
int circle_buffer_get_used(circle_buffer* ring, uint8_t** first, int32_t* first_len, uint8_t** second,
                           int32_t* second_len);
int32_t circle_buffer_get_used_length(circle_buffer* ring);
int32_t circle_buffer_get_free_size(circle_buffer* ring);
void circle_buffer_close(circle_buffer* ring);
int circle_buffer_get_status(circle_buffer* ring);
uint64_t circle_buffer_get_total_bytes_in(circle_buffer* ring);
uint64_t circle_buffer_get_total_bytes_out(circle_buffer* ring);
