// The descriptor an emulated channel hands out (encoder and audio input): it
// reads ready when the channel holds a frame, or once the channel's next frame
// is due. Nobody reads it; the emulator sets it under its lock. On the chip the
// encoder's or the input's interrupt makes the descriptor readable and wakes
// the reader; here the kernel's timer does, with no thread of our own.
#pragma once

#include <chrono>
#include <cstdint>

namespace mpi_emu
{

struct ReadyFd {
    int fd = -1;    // handed out: an epoll descriptor over the two below
    int timer = -1; // timerfd, CLOCK_MONOTONIC: fires at the next frame's due time
    int now = -1;   // eventfd: frames are waiting
    bool ready = false;
    int64_t armed_ns = 0; // the timer's expiry (monotonic ns), 0: disarmed
};

// Makes the descriptors on first use (kept for the process lifetime); -1 on failure.
int ReadyFdOpen(ReadyFd& r);
// Frames wait (`ready`), or the next one is due at `due` (a zero time point:
// none will come). Only what changed costs a system call.
void ReadyFdSet(ReadyFd& r, bool ready, std::chrono::steady_clock::time_point due);

} // namespace mpi_emu
