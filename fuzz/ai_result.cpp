// links: media device device_core cloud base platform
// The AI server's "result" through the parse (state reset per input, every
// outside call a stand-in), and the "Ai" configuration reader. Input: JSON.
// One start serves every input (its picture buffer is 150 KB); each input
// begins from the state of a fresh start.
#include "media/notify/ai_detect_storage.h"
#include "wifi_hwl_stubs.h"

#include <cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

OPERATE_RET no_config(cJSON** result)
{
    *result = nullptr;
    return OPRT_COM_ERROR;
}

OPERATE_RET no_ca(const CHAR_T*, UINT_T)
{
    return OPRT_OK;
}

OPERATE_RET no_post(const CHAR_T*, SYS_TICK_T, const CHAR_T*, const CHAR_T*, const CHAR_T*, const CHAR_T*,
                    const CHAR_T*, const BYTE_T*, UINT_T, cJSON** result)
{
    *result = nullptr;
    return OPRT_COM_ERROR;
}

OPERATE_RET keep_report(const CHAR_T* msg, cJSON**)
{
    // Every body sent must be JSON.
    cJSON* j = cJSON_Parse(msg);
    if (j == nullptr) {
        std::abort();
    }
    cJSON_Delete(j);
    return OPRT_OK;
}

VOID_T no_snapshot(BYTE_T*, UINT_T* size)
{
    *size = 0;
}

OPERATE_RET no_notify(CHAR_T*, UINT_T, NOTIFICATION_CONTENT_TYPE_E, NOTIFICATION_NAME_E)
{
    return OPRT_OK;
}

TIME_T fixed_now()
{
    return 1798200000;
}

SYS_TICK_T fixed_ms()
{
    return 1798200000000ULL;
}

VOID_T no_sleep(UINT_T) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        const AI_DETECT_IO_S io = {no_config, no_ca,     no_post,  keep_report, no_snapshot,
                                   no_notify, fixed_now, fixed_ms, no_sleep};
        ai_detect_set_io(&io);
        IPC_MEDIA_INFO_S media{};
        return ai_detect_init_without_thread(&media) == OPRT_OK;
    }();
    if (!ready || ai_detect_reset() != OPRT_OK) {
        std::abort();
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    cJSON* j = cJSON_Parse(text.c_str());
    if (j != nullptr) {
        ai_detect_parse_result(j);
        CHAR_T url[128];
        if (ai_detect_read_config(j, url, sizeof url) == OPRT_OK && std::strlen(url) > 127) {
            std::abort();
        }
        cJSON_Delete(j);
    }
    return 0;
}
