/*
 * Switches a descriptor's O_NONBLOCK flag and writes a byte array as one hex TRACE line, built in
 * a fixed 1024-byte buffer.
 */
#include "p2p/util/misc_io.h"

#include "p2p/p2p_log.h"

#include <array>
#include <cstdio>
#include <fcntl.h>

void ravu_p2p_misc_set_blocking(int fd, int blocking)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        ravu_p2p_log_error("get nonblock failed\n");
        return;
    }
    // Only O_NONBLOCK changes; the other status flags read above are written back unchanged.
    const int wanted = blocking != 0 ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(fd, F_SETFL, wanted) < 0) {
        ravu_p2p_log_error("set nonblock failed\n");
    }
}

int ravu_p2p_misc_dump_buf(const char* prefix, const uint8_t* bytes, int count)
{
    constexpr size_t kMaxChars = 1023;
    constexpr size_t kPerByte = 3; // " %02hhx"
    std::array<char, kMaxChars + 1> line{};
    // snprintf returns the untruncated prefix length, which may exceed the buffer, hence the clamp
    // that follows.
    int pos = snprintf(line.data(), line.size(), "%s", prefix != nullptr ? prefix : "");
    if (pos < 0) {
        return -1;
    }
    // Keep room for the line end.
    size_t used = static_cast<size_t>(pos) < kMaxChars - 1 ? static_cast<size_t>(pos) : kMaxChars - 1;
    // Each byte needs 3 characters and one more stays free, so bytes stop once used passes 1019,
    // leaving used at most 1022 for the newline and zero.
    for (int i = 0; bytes != nullptr && i < count && used + kPerByte + 1 <= kMaxChars; ++i) {
        const int n = snprintf(line.data() + used, line.size() - used, " %02hhx", bytes[i]);
        if (n < 0) {
            return -1;
        }
        used += static_cast<size_t>(n);
    }
    line[used] = '\n';
    line[used + 1] = '\0';
    ravu_p2p_log_trace("%s", line.data());
    return 0;
}
