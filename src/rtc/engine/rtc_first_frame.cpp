/*
 * Writes the first-frame timeline lines through PrintLog at DEBUG level under the first_frame
 * module. The step line is stamped with the clock when it is called, while the offer line takes
 * the creation time its caller passes.
 */
#include "rtc/engine/rtc_first_frame.h"

#include "base/log/log.h"
#include "p2p/p2p_clock.h"

void rtc_first_frame_step(int32_t handle, const char* step)
{
    PrintLog(RTC_FIRST_FRAME_MODULE, LOG_LEVEL_DEBUG, __FILE__, __LINE__, __func__,
             "first frame: session %d %s at %llu", static_cast<int>(handle), step,
             static_cast<unsigned long long>(ravu_p2p_misc_get_current_time_ms()));
}

void rtc_first_frame_offer(int32_t handle, const char* session_id, uint64_t at_ms)
{
    PrintLog(RTC_FIRST_FRAME_MODULE, LOG_LEVEL_DEBUG, __FILE__, __LINE__, __func__,
             "first frame: session %d offer %s at %llu", static_cast<int>(handle), session_id,
             static_cast<unsigned long long>(at_ms));
}
