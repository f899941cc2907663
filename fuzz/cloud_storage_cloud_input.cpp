// links: media base platform
// The cloud-storage recorder's outside input: the group-start reply (its
// "needUpdate" and "encryptKey" of any type and length) and the event
// trigger's source id as it goes into an event report. First byte: 0 reply,
// 2 an event trigger (action, a newline, then the extra) through its action
// and extra checks into the report, else source id; the rest is the text.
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
    if (data[0] == 2) {
        const size_t nl = text.find('\n');
        const std::string action = text.substr(0, nl);
        const std::string extra = nl == std::string::npos ? std::string() : text.substr(nl + 1);
        BOOL_T pic = FALSE;
        BOOL_T rec = FALSE;
        std::string ext;
        if (cloud_storage_trigger_action(action.c_str(), &pic, &rec) == OPRT_OK &&
            cloud_storage_trigger_extra(extra.c_str(), &ext) == OPRT_OK &&
            cloud_storage_report_text(out, sizeof(out), 1700000000u, 1700000060u, 2, ext.c_str()) ==
                OPRT_OK &&
            std::strlen(out) >= sizeof(out)) {
            __builtin_trap();
        }
        return 0;
    }
    if (cloud_storage_report_text(out, sizeof(out), 1700000000u, 1700000060u, 2, text.c_str()) == OPRT_OK &&
        std::strlen(out) >= sizeof(out)) {
        __builtin_trap();
    }
    return 0;
}
