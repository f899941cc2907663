/*
 * Answers a refused signalling offer with a disconnect published on the main channel. The offer's
 * header is read through typed lookups, and its from and sessionid must pass bounded_id. The reply
 * copies those ids and any plain optional ids into a new header, with a msg carrying the reason.
 */
#include "device/mqc/mqc_signal_refuse.h"

#include "base/log/log.h"
#include "base/util/json_ptr.h"
#include "device/mqc/mqc_app.h"
#include "device/mqc/mqc_json.h"
#include "device_core/gw_cntl.h"

#include <cctype>
#include <cstring>

namespace
{

// What the reply echoes from the sender is encrypted under the local key:
// only ids of letters, digits, '-' and '_', at most MQC_SIGNAL_ID_MAX long,
// so that no block a sender chooses carries JSON structure or free text.
bool bounded_id(const CHAR_T* v)
{
    if (v == nullptr) {
        return false;
    }
    size_t n = 0;
    for (; v[n] != '\0'; ++n) {
        const unsigned char c = static_cast<unsigned char>(v[n]);
        // Testing n against the limit before the character refuses any longer id: a 64-character
        // id passes and a 65-character one fails.
        if (n == MQC_SIGNAL_ID_MAX || !(std::isalnum(c) || c == '-' || c == '_')) {
            return false;
        }
    }
    // An empty id is refused as well.
    return n > 0;
}

} // namespace

VOID_T mqc_signal_refuse(const cJSON* root, INT_T reason)
{
    // A missing data or header leaves header NULL, and the type check below then returns without a
    // reply.
    const cJSON* header = mqc_json_obj(mqc_json_obj(root, "data"), "header");
    const CHAR_T* type = mqc_json_str(header, "type");
    const CHAR_T* from = mqc_json_str(header, "from");
    const CHAR_T* session = mqc_json_str(header, "sessionid");
    if (type == nullptr || std::strcmp(type, "offer") != 0 || from == nullptr || session == nullptr) {
        return;
    }
    if (!bounded_id(from) || !bounded_id(session)) {
        PR_ERR("refused offer: its from or sessionid is no plain id; no disconnect");
        return;
    }
    const auto or_empty = [header](const CHAR_T* name) {
        const CHAR_T* v = mqc_json_str(header, name);
        // An optional id that is missing or of another form becomes an empty string rather than
        // being left out.
        return bounded_id(v) ? v : "";
    };
    CjsonPtr reply(cJSON_CreateObject());
    cJSON* h = cJSON_AddObjectToObject(reply.get(), "header");
    cJSON_AddStringToObject(h, "from", get_gw_cntl()->gw_if.id);
    cJSON_AddStringToObject(h, "to", from);
    cJSON_AddStringToObject(h, "sub_dev_id", or_empty("sub_dev_id"));
    cJSON_AddStringToObject(h, "sessionid", session);
    cJSON_AddStringToObject(h, "moto_id", or_empty("moto_id"));
    cJSON_AddStringToObject(h, "type", "disconnect");
    cJSON_AddStringToObject(h, "trace_id", or_empty("trace_id"));
    cJSON_AddStringToObject(h, "path", "mqtt");
    cJSON* msg = cJSON_AddObjectToObject(reply.get(), "msg");
    cJSON_AddNumberToObject(msg, "close_reason_local", 0);
    cJSON_AddNumberToObject(msg, "close_reason", reason);
    const std::unique_ptr<char, CjsonTextFree> text(cJSON_PrintUnformatted(reply.get()));
    // A failure to print or to send is only logged; the refusal itself stands.
    if (text == nullptr || mqc_send_p2p_mqtt_msg(MQC_SIGNAL_PROTOCOL, text.get()) != OPRT_OK) {
        PR_ERR("refused offer: disconnect not sent");
    }
}
