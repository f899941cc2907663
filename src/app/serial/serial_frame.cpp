/*
 * Builds the intercom controller's serial frames. TalkOrderValues, SsidValues and ServerTimeValues
 * each fill the nine values of one command. SerialFrameBuild then carries those values into the
 * 12-byte frame and adds the checksum. Every value is checked before anything is written, so a
 * refused build leaves frame untouched.
 */
#include "app/serial/serial_frame.h"

#include "app/config/firmware_version.h"

#include <cstring>
#include <ctime>

namespace
{
constexpr BYTE_T kCmdTime = 27;
constexpr BYTE_T kCmdSsid = 55;

BYTE_T clamp_byte(int v)
{
    // Out-of-range values are clamped: 300 becomes 255 and -5 becomes 0. A 255 is above
    // SERIAL_VALUE_MAX, so SerialFrameBuild refuses it.
    return static_cast<BYTE_T>(v < 0 ? 0 : (v > 0xFF ? 0xFF : v));
}
} // namespace

BYTE_T GetCheckSum(const BYTE_T* bytes)
{
    unsigned sum = 0;
    for (int i = 0; i < SERIAL_FRAME_VALUES; ++i) {
        sum += bytes[i];
    }
    // Only the low 8 bits of the sum are kept and bit 7 is set. A sum of 0x145 gives 0x45 | 0x80 =
    // 0xC5.
    return static_cast<BYTE_T>((sum & 0xFF) | 0x80);
}

OPERATE_RET SerialFrameBuild(const BYTE_T values[SERIAL_FRAME_VALUES], BYTE_T frame[SERIAL_FRAME_LEN])
{
    if (values == nullptr || frame == nullptr) {
        return OPRT_INVALID_PARM;
    }
    for (int i = 0; i < SERIAL_FRAME_VALUES; ++i) {
        // All nine values are checked before the first byte of frame is written.
        if (values[i] > SERIAL_VALUE_MAX) {
            return OPRT_INVALID_PARM;
        }
    }
    frame[0] = SERIAL_FRAME_START;
    for (int i = 0; i < SERIAL_FRAME_VALUES; ++i) {
        // The largest allowed value, 0xEF, is carried as 0xFF.
        frame[1 + i] = static_cast<BYTE_T>(values[i] + SERIAL_VALUE_OFFSET);
    }
    // The checksum covers the carried bytes frame[1] through frame[9], not the raw values.
    frame[10] = GetCheckSum(frame + 1);
    frame[11] = SERIAL_FRAME_END;
    return OPRT_OK;
}

VOID_T TalkOrderValues(BYTE_T cmd, BYTE_T a, BYTE_T b, BYTE_T c, BYTE_T values[SERIAL_FRAME_VALUES])
{
    // The controller reads the firmware version from characters 2, 4 and 5 ("2.0.15").
    static_assert(sizeof(kDevSwVersion) > 6, "version too short for the order frame");
    // The last two values are always 0 and 5.
    const BYTE_T v[SERIAL_FRAME_VALUES] = {cmd,
                                           a,
                                           b,
                                           static_cast<BYTE_T>(kDevSwVersion[2]),
                                           static_cast<BYTE_T>(kDevSwVersion[4]),
                                           static_cast<BYTE_T>(kDevSwVersion[5]),
                                           c,
                                           0,
                                           5};
    std::memcpy(values, v, sizeof(v));
}

VOID_T SsidValues(BYTE_T mac4, BYTE_T mac5, BYTE_T values[SERIAL_FRAME_VALUES])
{
    // Each MAC byte is split into two nibbles of 0 to 15, so 0xA7 becomes 10 and 7.
    const BYTE_T v[SERIAL_FRAME_VALUES] = {kCmdSsid,
                                           static_cast<BYTE_T>(mac4 >> 4),
                                           static_cast<BYTE_T>(mac4 & 0x0F),
                                           static_cast<BYTE_T>(mac5 >> 4),
                                           static_cast<BYTE_T>(mac5 & 0x0F),
                                           0,
                                           0,
                                           0,
                                           0};
    std::memcpy(values, v, sizeof(v));
}

// tm_mon is counted from 0, hence the +1. tm_year 125 and tm_mon 0 give 55 and 1.
VOID_T ServerTimeValues(const struct tm& tm, BYTE_T values[SERIAL_FRAME_VALUES])
{
    // Years since 1970; a year the frame cannot carry is refused by the builder.
    const BYTE_T v[SERIAL_FRAME_VALUES] = {kCmdTime,
                                           clamp_byte(tm.tm_year - 70),
                                           clamp_byte(tm.tm_mon + 1),
                                           clamp_byte(tm.tm_mday),
                                           clamp_byte(tm.tm_hour),
                                           clamp_byte(tm.tm_min),
                                           clamp_byte(tm.tm_sec),
                                           0,
                                           0};
    std::memcpy(values, v, sizeof(v));
}
