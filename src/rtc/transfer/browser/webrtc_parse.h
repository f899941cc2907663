// The "webrtc" module messages of browser sessions: reading a request
// {"header": {...}, "msg": {"cmdValue"}} and building its reply for
// protocol 312. The reply is built as JSON, never printed from the request's
// texts, so quotes and backslashes in them stay data.
#pragma once

#include <string>

typedef struct {
    std::string type; // the action: "resolution", "mic", "video", "speaker", others
    std::string from;
    std::string to;
    std::string session_id;
    std::string moto_id;
    std::string tid;
    std::string sub_dev_id;
    int cmd_value;
} ravu_webrtc_request_t;

// 0 with *req filled, or -1 (logged) for a message that is not JSON or
// misses a required member: such a request gets no reply.
int ravu_webrtc_request_read(const char* text, ravu_webrtc_request_t* req);

// The reply: from and to swapped, the request's type, session, sub-device,
// module and tid, and the result code, members in the fixed order.
std::string ravu_webrtc_reply_build(const ravu_webrtc_request_t* req, int res_code);
