// The capture threads' rhythm while no video is wanted: every frame would go
// to nobody, so they look at their inputs about once a second instead of at
// every frame; a viewer's start kicks them back to taking each frame.
#pragma once

#include <chrono>
#include <cstdint>

namespace capture_idle
{

// How long an idle thread leaves its input alone: below the stream thread's
// one-second stall limit and within what the audio input buffers.
constexpr std::chrono::milliseconds kLook{900};

// Waits for the next look or a kick after `seen` (updated); true when kicked.
bool Wait(uint64_t& seen);
// The kicks so far: a thread's `seen` before its first wait.
uint64_t Kicks();
// Ends every idle wait now. Any thread.
void Kick();

} // namespace capture_idle
