// links: rtc
// Module messages arrive from the cloud's MQTT broker: any text must be read
// or refused, and a read request's reply must stay parseable JSON.
#include "rtc/transfer/webrtc_parse.h"

#include <cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    ravu_webrtc_request_t req{};
    if (ravu_webrtc_request_read(text.c_str(), &req) != 0) {
        return 0;
    }
    const std::string reply = ravu_webrtc_reply_build(&req, -1);
    cJSON* root = cJSON_Parse(reply.c_str());
    if (root == nullptr) {
        abort();
    }
    cJSON_Delete(root);
    return 0;
}
