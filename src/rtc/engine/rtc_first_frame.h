// The first-frame timeline of a phone session: one debug line per step from
// the offer to the last packet of the first I-frame, stamped with the
// monotonic clock in ms (the clock the phone-side tools read). The lines go
// to the log module "first_frame", which prints nothing unless its level is
// DEBUG (the setting "intercom.first_frame_log").
#pragma once

#include <cstdint>

constexpr const char* RTC_FIRST_FRAME_MODULE = "first_frame";

// "first frame: session <handle> <step> at <ms>"
void rtc_first_frame_step(int32_t handle, const char* step);
// The offer's line also names the session id of the signalling; at_ms is
// when the session was made from it.
void rtc_first_frame_offer(int32_t handle, const char* session_id, uint64_t at_ms);
