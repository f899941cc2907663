/*
 * Reads a signalling request from JSON text into ravu_webrtc_request_t and builds the JSON reply
 * to it with cJSON. The reply echoes the request's header fields with from and to swapped and
 * carries the result code under msg.
 */
#include "rtc/transfer/browser/webrtc_parse.h"

#include "base/log/log.h"

#include <cJSON.h>

#include <memory>

namespace
{

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

bool take_string(const cJSON* obj, const char* name, std::string* out)
{
    // A member that is missing or not a string leaves out untouched and returns false.
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (!cJSON_IsString(item) || item->valuestring == nullptr) {
        return false;
    }
    *out = item->valuestring;
    return true;
}

} // namespace

int ravu_webrtc_request_read(const char* text, ravu_webrtc_request_t* req)
{
    if (text == nullptr || req == nullptr) {
        PR_ERR("webrtc msg: null message");
        return -1;
    }
    // Unparsable text gives a null root; the lookups below pass it through as null, so the object
    // checks drop it. The tree is freed on every return.
    const JsonPtr root(cJSON_Parse(text), cJSON_Delete);
    const cJSON* header = cJSON_GetObjectItemCaseSensitive(root.get(), "header");
    const cJSON* msg = cJSON_GetObjectItemCaseSensitive(root.get(), "msg");
    if (!cJSON_IsObject(header) || !cJSON_IsObject(msg)) {
        PR_ERR("webrtc msg: no header or msg, dropped");
        return -1;
    }
    const cJSON* value = cJSON_GetObjectItemCaseSensitive(msg, "cmdValue");
    // Filled in a local and moved only on success, so *req is unchanged on any failure.
    ravu_webrtc_request_t r{};
    if (!take_string(header, "type", &r.type) || !take_string(header, "from", &r.from) ||
        !take_string(header, "to", &r.to) || !take_string(header, "sessionId", &r.session_id) ||
        !take_string(header, "tid", &r.tid) || !take_string(header, "sub_dev_id", &r.sub_dev_id) ||
        !cJSON_IsNumber(value)) {
        PR_ERR("webrtc msg: a required member is missing, dropped");
        return -1;
    }
    // moto_id names the reply's module; without it the reply has nowhere to go.
    if (!take_string(header, "moto_id", &r.moto_id)) {
        PR_ERR("webrtc msg: no moto_id, dropped");
        return -1;
    }
    // cmdValue must be a number, and its integer view is taken.
    r.cmd_value = value->valueint;
    *req = std::move(r);
    return 0;
}

std::string ravu_webrtc_reply_build(const ravu_webrtc_request_t* req, int res_code)
{
    const JsonPtr root(cJSON_CreateObject(), cJSON_Delete);
    cJSON* header = cJSON_AddObjectToObject(root.get(), "header");
    cJSON* msg = cJSON_AddObjectToObject(root.get(), "msg");
    if (header == nullptr || msg == nullptr) {
        // An empty string marks failure to the caller.
        return "";
    }
    cJSON_AddStringToObject(header, "from", req->to.c_str());
    cJSON_AddStringToObject(header, "to", req->from.c_str());
    cJSON_AddStringToObject(header, "type", req->type.c_str());
    cJSON_AddStringToObject(header, "sessionid", req->session_id.c_str());
    cJSON_AddStringToObject(header, "sub_dev_id", req->sub_dev_id.c_str());
    cJSON_AddStringToObject(header, "moto_id", req->moto_id.c_str());
    cJSON_AddStringToObject(header, "tid", req->tid.c_str());
    cJSON_AddNumberToObject(msg, "resCode", res_code);
    // The printed text is cJSON's allocation; it is copied into the string and then freed.
    char* text = cJSON_PrintUnformatted(root.get());
    if (text == nullptr) {
        return "";
    }
    std::string out(text);
    cJSON_free(text);
    return out;
}
