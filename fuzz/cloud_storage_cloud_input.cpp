// links: media base platform
// The cloud-storage recorder's outside input: the group-start reply (its
// "needUpdate" and "encryptKey" of any type and length) and the event
// trigger's source id as it goes into an event report. First byte: 0 reply,
// else source id; the rest is the text.
#include "media/cloud_storage/cloud_storage_text.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] == 0) {
        BYTE_T key[16];
        const OPERATE_RET r = cloud_storage_parse_start_reply(text.c_str(), key);
        if (r != OPRT_OK && r != OPRT_CLOUD_KEY_UPDATE && r != OPRT_CLOUD_START_NOTIFY_FAIL) {
            __builtin_trap();
        }
        return 0;
    }
    CHAR_T out[CLOUD_REPORT_TEXT_CAP];
    if (cloud_storage_report_text(out, sizeof(out), 1700000000u, 1700000060u, 2, text.c_str()) == OPRT_OK &&
        std::strlen(out) >= sizeof(out)) {
        __builtin_trap();
    }
    return 0;
}
