/*
 * Builds the object names and JSON texts the cloud-storage recorder sends and reads, and holds its
 * rules for slice length and slice or group boundaries. The group start, group stop and event
 * report texts go through format_capped, which refuses a text that would not fit instead of
 * cutting it. Outside JSON (a report's source id, a trigger's extra) is parsed with cJSON, and
 * only cJSON's reprint is embedded. The start-reply parser turns the cloud's key text into a
 * 16-byte key, and cloud_storage_key_md5 formats a key's digest as hex.
 * cloud_storage_iframe_boundary keeps state only through the caller's daySwitch flag.
 */
#include "media/cloud_storage/cloud_storage_text.h"

#include <string_view>

#include "base/crypto/md5.h"
#include "base/log/log.h"
#include "base/util/json_ptr.h"
#include "media/media_types.h"

#include <cJSON.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace
{

constexpr UINT_T kKeyTextMax = 64; // 65 characters or more are refused
constexpr INT64_T kGroupMaxSecs = 1799;

// snprintf that refuses instead of cutting.
OPERATE_RET format_capped(CHAR_T* out, UINT_T outLen, const char* what, const char* fmt, ...)
{
    if (out == nullptr || outLen == 0) {
        return OPRT_INVALID_PARM;
    }
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(out, outLen, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have, so a result equal to outLen means the
    // terminator did not fit (256 characters into 256 bytes). The partial text is wiped so that no
    // cut JSON reaches the caller.
    if (n < 0 || static_cast<UINT_T>(n) >= outLen) {
        PR_ERR("%s text too long (%d >= %u), refused", what, n, outLen);
        out[0] = '\0';
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

} // namespace

VOID_T cloud_storage_slice_name(CHAR_T* out, UINT_T outLen, INT_T groupTime, INT_T sliceTime)
{
    // Group 1000 and slice 1075 give "1000_0075.media"; the slice that opens the group gives
    // "1000_0000.media".
    if (sliceTime == groupTime) {
        std::snprintf(out, outLen, "%d_0000.media", groupTime);
    } else {
        std::snprintf(out, outLen, "%d_%04d.media", groupTime, sliceTime - groupTime);
    }
}

INT64_T cloud_storage_unique_second(INT64_T previous, INT64_T t)
{
    // Within a minute behind: the same name again, or a name the cloud would
    // sort before the one already sent. A clock set back further is taken as it is.
    constexpr INT64_T kStepWindowSecs = 60;
    // With previous 100: t 100 or t 50 gives 101, t 30 lies 70 s back and gives 30, and t 105
    // gives 105.
    return (t <= previous && previous - t < kStepWindowSecs) ? previous + 1 : t;
}

OPERATE_RET cloud_storage_start_text(CHAR_T* out, UINT_T outLen, INT_T groupTime,
                                     const IPC_MEDIA_INFO_S* media, BOOL_T withAudio, UINT_T sliceDuration,
                                     const CHAR_T* keyMd5)
{
    if (media == nullptr || keyMd5 == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The smaller of the caller's buffer and the cap bounds the text, so a larger buffer still
    // carries at most 255 characters.
    const UINT_T cap = outLen < CLOUD_START_TEXT_CAP ? outLen : CLOUD_START_TEXT_CAP;
    const int v = E_CHANNEL_VIDEO_MAIN;
    if (withAudio) {
        const int a = E_CHANNEL_AUDIO;
        // payloadInfo is a JSON string holding escaped JSON, hence the doubled backslashes; both
        // forms take their video fields from the main video channel.
        return format_capped(
            out, cap, "group start",
            "{\"startTime\":%d,\"payloadInfo\":\"{\\\"v\\\":1,\\\"vType\\\":\\\"%d\\\",\\\"vFps\\\":%d,"
            "\\\"vWide\\\":%d,\\\"vHigh\\\":%d,\\\"aType\\\":\\\"%d\\\",\\\"aSampling\\\":%d,"
            "\\\"aBitwide\\\":%d,\\\"aChannels\\\":%d}\",\"mtu\":%d,\"enKeyMd5\":\"%s\"}",
            groupTime, static_cast<int>(media->video_codec[v]), media->video_fps[v], media->video_width[v],
            media->video_height[v], static_cast<int>(media->audio_codec[a]), media->audio_sample[a],
            media->audio_databits[a], media->audio_channel[a], sliceDuration, keyMd5);
    }
    return format_capped(
        out, cap, "group start",
        "{\"startTime\":%d,\"payloadInfo\":\"{\\\"v\\\":1,\\\"vType\\\":\\\"%d\\\",\\\"vFps\\\":%d,"
        "\\\"vWide\\\":%d,\\\"vHigh\\\":%d}\",\"mtu\":%d,\"enKeyMd5\":\"%s\"}",
        groupTime, static_cast<int>(media->video_codec[v]), media->video_fps[v], media->video_width[v],
        media->video_height[v], sliceDuration, keyMd5);
}

OPERATE_RET cloud_storage_stop_text(CHAR_T* out, UINT_T outLen, INT_T groupTime, INT_T endTime)
{
    return format_capped(out, outLen, "group stop", "{\"startTime\":%d,\"endTime\":%d}", groupTime, endTime);
}

OPERATE_RET cloud_storage_report_text(CHAR_T* out, UINT_T outLen, UINT_T startTime, UINT_T endTime,
                                      INT_T type, const CHAR_T* sourceId)
{
    const UINT_T cap = outLen < CLOUD_REPORT_TEXT_CAP ? outLen : CLOUD_REPORT_TEXT_CAP;
    if (sourceId == nullptr) {
        return format_capped(out, cap, "event report",
                             "{\"v\":2,\"startTime\":%d,\"endTime\":%d,\"eventType\":%d}",
                             static_cast<int>(startTime), static_cast<int>(endTime), type);
    }
    // The source id is outside input: only one well-formed JSON value is
    // inserted, and as cJSON prints it.
    const char* end = nullptr;
    // The last argument requires the value to end the string, so text trailing one value is
    // refused too.
    const CjsonPtr parsed(cJSON_ParseWithOpts(sourceId, &end, 1));
    if (!parsed) {
        PR_ERR("no data for iot event: source id is not JSON");
        if (out != nullptr && outLen > 0) {
            out[0] = '\0';
        }
        return OPRT_COM_ERROR;
    }
    const std::unique_ptr<char, CjsonTextFree> printed(cJSON_PrintUnformatted(parsed.get()));
    if (!printed) {
        return OPRT_MALLOC_FAILED;
    }
    return format_capped(out, cap, "event report",
                         "{\"v\":2,\"startTime\":%d,\"endTime\":%d,\"eventType\":%d,\"sourceId\":%s}",
                         static_cast<int>(startTime), static_cast<int>(endTime), type, printed.get());
}

OPERATE_RET cloud_storage_parse_start_reply(const CHAR_T* reply, BYTE_T key[16])
{
    if (reply == nullptr || key == nullptr) {
        PR_ERR("httpc_ipc_cloud_storage_event_notify fail!");
        return OPRT_CLOUD_START_NOTIFY_FAIL;
    }
    const CjsonPtr root(cJSON_Parse(reply));
    // A reply that does not parse leaves root empty and need null, which the number test rejects
    // like a missing key.
    const cJSON* need = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "needUpdate") : nullptr;
    if (!cJSON_IsNumber(need)) {
        PR_ERR("fail to get value for key needUpdate");
        return OPRT_CLOUD_START_NOTIFY_FAIL;
    }
    if (need->valueint == 0) {
        return OPRT_OK;
    }
    const cJSON* k = cJSON_GetObjectItemCaseSensitive(root.get(), "encryptKey");
    if (!cJSON_IsString(k) || k->valuestring == nullptr) {
        PR_ERR("fail to get value for key encryptKey");
        return OPRT_CLOUD_START_NOTIFY_FAIL;
    }
    const size_t len = std::strlen(k->valuestring);
    if (len > kKeyTextMax) {
        PR_ERR("invalid key value for key encryptKey");
        return OPRT_CLOUD_START_NOTIFY_FAIL;
    }
    std::memset(key, 0, 16);
    // Only the first 16 characters become the key: a 10-character text gives those 10 bytes and
    // six zeros, and a 40-character text gives its first 16.
    std::memcpy(key, k->valuestring, len < 16 ? len : 16);
    return OPRT_CLOUD_KEY_UPDATE;
}

UINT_T cloud_storage_clamp_slice(INT_T value)
{
    // 2 or 61 give 10; 3 and 60 stay as they are.
    return (value >= 3 && value <= 60) ? static_cast<UINT_T>(value) : 10;
}

UINT_T cloud_storage_gop_slice(UINT_T gop, UINT_T fps)
{
    if (fps == 0) {
        return 10;
    }
    // Integer division: at 25 fps, gop 50 gives q 2 and so 10, gop 200 gives 8 and so 16, and gop
    // 300 gives 12.
    const UINT_T q = gop / fps;
    if (q < 6) {
        return 10;
    }
    return q < 10 ? 2 * q : q;
}

CLOUD_BOUNDARY_E cloud_storage_iframe_boundary(INT64_T t, INT64_T groupTime, INT64_T sliceTime,
                                               UINT_T sliceDuration, INT_T hour, INT_T minute, INT_T second,
                                               BOOL_T* daySwitch)
{
    // Clearing the flag once the first minute is past re-arms the midnight test for the next day.
    if (minute > 0) {
        *daySwitch = FALSE;
    }
    // The tests run in priority order. With sliceDuration 10, an I-frame at 00:00:05 returns
    // NEW_DAY and sets the flag; one at 00:00:08 skips this test and is judged by group age, then
    // slice age.
    if (hour == 0 && minute == 0 && !*daySwitch && second <= static_cast<INT_T>(sliceDuration)) {
        *daySwitch = TRUE;
        return CLOUD_BOUNDARY_NEW_DAY;
    }
    // At 1800 s of group age this returns GROUP; at 1799 s it falls through to the slice test.
    if (t - groupTime > kGroupMaxSecs) {
        return CLOUD_BOUNDARY_GROUP;
    }
    if (t - sliceTime >= static_cast<INT64_T>(sliceDuration)) {
        return CLOUD_BOUNDARY_SLICE;
    }
    return CLOUD_BOUNDARY_NONE;
}

VOID_T cloud_storage_key_md5(const BYTE_T key[16], CHAR_T out[33])
{
    UNI_MD5_CTX_S ctx;
    uni_md5_init(&ctx);
    uni_md5_update(&ctx, key, 16);
    BYTE_T d[16];
    uni_md5_final(&ctx, d);
    static const char hex[] = "0123456789abcdef";
    // High nibble first: a digest byte 0x3c becomes "3c".
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[d[i] >> 4];
        out[2 * i + 1] = hex[d[i] & 15];
    }
    out[32] = '\0';
}

OPERATE_RET cloud_storage_trigger_action(const CHAR_T* action, BOOL_T* picture, BOOL_T* record)
{
    if (action == nullptr) {
        return OPRT_COM_ERROR;
    }
    const std::string_view a(action);
    *picture = (a == "pic" || a == "pic_v") ? TRUE : FALSE;
    *record = (a == "record" || a == "pic_v") ? TRUE : FALSE;
    return (*picture || *record) ? OPRT_OK : OPRT_COM_ERROR;
}

OPERATE_RET cloud_storage_trigger_extra(const CHAR_T* extra, std::string* out)
{
    if (extra == nullptr) {
        return OPRT_COM_ERROR;
    }
    const CHAR_T* end = nullptr;
    // As in the report text, the value must fill the whole string; the tree is freed at once and
    // only its reprint is kept.
    cJSON* v = cJSON_ParseWithOpts(extra, &end, TRUE);
    CHAR_T* printed = v != nullptr ? cJSON_PrintUnformatted(v) : nullptr;
    cJSON_Delete(v);
    if (printed == nullptr) {
        return OPRT_COM_ERROR;
    }
    *out = printed;
    cJSON_free(printed);
    return OPRT_OK;
}
