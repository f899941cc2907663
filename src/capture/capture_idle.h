// The capture threads' rest while no video is wanted: every frame would go to
// nobody, so they wait for a kick instead of taking frames. A viewer's start,
// the door-open wait's end and a ring read after a pause
// (RAVU_APP_Frames_Wanted) kick them back to taking each frame.
#pragma once

#include <cstdint>

namespace capture_idle
{

// Waits, with no deadline, for a kick after `seen` (updated).
void Wait(uint64_t& seen);
// The kicks so far: a thread's `seen` before its first wait.
uint64_t Kicks();
// Ends every rest now. Any thread.
void Kick();

} // namespace capture_idle
