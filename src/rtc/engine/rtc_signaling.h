// Writing signalling messages: the header in its designed member order, and
// the message text ready to send.
#pragma once

#include "rtc/engine/rtc_ctx.h"

#include <string>

typedef struct {
    const char* from;
    const char* to;
    const char* sub_dev_id;
    const char* session_id;
    const char* moto_id;
    const char* type;
    const char* trace_id;
} ravu_p2p_rtc_header_t;

// {"header": {...}, "msg": msg} printed unformatted; takes msg. Empty on failure.
std::string ctx_signaling_text(const ravu_p2p_rtc_header_t& header, cJSON* msg);

// Appends {"type","time","content"} to a signalling record.
void ctx_signaling_record(cJSON* list, const char* type, const std::string& text);
