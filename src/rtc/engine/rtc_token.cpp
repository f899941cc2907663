// The connect token: ICE servers, relay tokens and the "session" credentials.
// A token without credentials gets random ones.
#include "p2p/p2p_log.h"
#include "p2p/util/rand_text.h"
#include "rtc/engine/ravu_p2p_rtc.h"

#include <cstring>
#include <string>

namespace
{

// Session members that must be strings; when randomize is set, each is overwritten in place with
// random text of the same length.
const char* const kRandomized[] = {"sessionId", "icePassword", "iceUfrag", "aesKey"};

// The placeholders only set the lengths randomize_string keeps: 32, 24, 4 and 32 characters. uid
// and devId stay empty.
cJSON* default_session()
{
    cJSON* s = cJSON_CreateObject();
    cJSON_AddStringToObject(s, "uid", "");
    cJSON_AddStringToObject(s, "devId", "");
    cJSON_AddStringToObject(s, "sessionId", std::string(32, 'x').c_str());
    cJSON_AddStringToObject(s, "icePassword", std::string(24, 'x').c_str());
    cJSON_AddStringToObject(s, "iceUfrag", std::string(4, 'x').c_str());
    cJSON_AddStringToObject(s, "aesKey", std::string(32, 'x').c_str());
    return s;
}

// Same length, letters and digits from the kernel's generator. The session
// key text is read back as hexadecimal digits, so it gets only those.
bool randomize_string(cJSON* item, bool hex)
{
    const size_t len = strlen(item->valuestring);
    std::string fresh(len + 1, '\0');
    if (hex) {
        static constexpr char kHex[] = "0123456789abcdef";
        if (ravu_p2p_misc_rand_hex(reinterpret_cast<uint8_t*>(fresh.data()), static_cast<int>(len)) != 0) {
            return false;
        }
        for (size_t i = 0; i < len; ++i) {
            // Each random byte keeps only its low four bits, choosing one of 16 digits. For
            // example, byte 0x3A gives 'a'.
            fresh[i] = kHex[static_cast<uint8_t>(fresh[i]) & 0x0F];
        }
    } else if (ravu_p2p_misc_rand_string(fresh.data(), static_cast<int>(len + 1)) != 0) {
        return false;
    }
    // Copies len characters over the existing valuestring, leaving its terminator and length as
    // they were.
    memcpy(item->valuestring, fresh.data(), len);
    return true;
}

} // namespace

cJSON* ravu_p2p_rtc_parse_token(const char* token, int randomize)
{
    // A null token is parsed as empty text, which fails and is refused as an invalid token.
    cJSON* tree = cJSON_Parse(token == nullptr ? "" : token);
    if (!cJSON_IsObject(tree)) {
        ravu_p2p_log_error("connect failed: invalid token\n");
        cJSON_Delete(tree);
        return nullptr;
    }
    cJSON* session = cJSON_GetObjectItemCaseSensitive(tree, "session");
    // A token without "session" gets the default one and is always randomized, so the placeholder
    // texts are never returned.
    if (session == nullptr) {
        session = default_session();
        cJSON_AddItemToObject(tree, "session", session);
        randomize = 1;
    }
    bool ok = cJSON_IsObject(session);
    for (const char* name : kRandomized) {
        ok = ok && cJSON_IsString(cJSON_GetObjectItemCaseSensitive(session, name));
    }
    if (!ok) {
        ravu_p2p_log_error("connect failed: invalid token\n");
        cJSON_Delete(tree);
        return nullptr;
    }
    if (randomize != 0) {
        for (const char* name : kRandomized) {
            // Only aesKey gets hexadecimal digits. Any failure frees the whole tree and returns
            // nullptr; on success the caller owns the returned tree.
            if (!randomize_string(cJSON_GetObjectItemCaseSensitive(session, name),
                                  strcmp(name, "aesKey") == 0)) {
                cJSON_Delete(tree);
                return nullptr;
            }
        }
    }
    return tree;
}
