#include "base/outside_text/json_mask.h"

#include "base/mem/mem_pool.h"

#include <cJSON.h>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace
{

// Every member name that holds a secret in the device's own documents: cloud
// answers and orders, MQTT and LAN commands, signalling, stored records.
constexpr const CHAR_T* kSecretNames[] = {
    "token",      "passwd",      "pwd",       "password", "key",      "credential",
    "aesKey",     "icePassword", "username",  "secKey",   "localKey", "sk",
    "encryptKey", "authKey",     "p2pKey",    "crcKey",   "initStr",  "wakeupServerKey",
    "auth",       "auth_key",    "ap_passwd", "reg_key",  "lckey",    "encrypt_key_value",
    "sdp"};
constexpr const CHAR_T* kMask = "******";

// False when a secret could not be masked (out of memory): nothing is shown then.
bool mask_tree(cJSON* node)
{
    cJSON* child = nullptr;
    cJSON_ArrayForEach(child, node)
    {
        if (child->string != nullptr && json_mask_is_secret_name(child->string)) {
            cJSON* masked = cJSON_CreateString(kMask);
            // The replacement takes over the member's name (a copy of its own).
            const size_t name_len = std::strlen(child->string) + 1;
            auto* name = masked != nullptr ? static_cast<char*>(cJSON_malloc(name_len)) : nullptr;
            if (name == nullptr) {
                cJSON_Delete(masked);
                return false;
            }
            std::memcpy(name, child->string, name_len);
            masked->string = name;
            cJSON_ReplaceItemViaPointer(node, child, masked);
            child = masked;
            continue;
        }
        if (!mask_tree(child)) {
            return false;
        }
    }
    return true;
}

CHAR_T* copy_text(const CHAR_T* text)
{
    const size_t n = std::strlen(text);
    auto* out = static_cast<CHAR_T*>(Malloc(n + 1));
    if (out != nullptr) {
        std::memcpy(out, text, n + 1);
    }
    return out;
}

} // namespace

BOOL_T json_mask_is_secret_name(const CHAR_T* name)
{
    if (name == nullptr) {
        return FALSE;
    }
    for (const CHAR_T* secret : kSecretNames) {
        if (strcasecmp(name, secret) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

CHAR_T* json_mask_secrets_n(const CHAR_T* json, UINT_T len)
{
    if (json == nullptr) {
        return nullptr;
    }
    cJSON* root = cJSON_ParseWithLength(json, len);
    if (root == nullptr) {
        CHAR_T note[48];
        std::snprintf(note, sizeof note, "<%u bytes, not JSON>", len);
        return copy_text(note);
    }
    if (!mask_tree(root)) {
        cJSON_Delete(root);
        return copy_text("<not shown>");
    }
    CHAR_T* printed = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (printed == nullptr) {
        return nullptr;
    }
    CHAR_T* out = copy_text(printed);
    cJSON_free(printed);
    return out;
}

CHAR_T* json_mask_secrets(const CHAR_T* json)
{
    return json == nullptr ? nullptr : json_mask_secrets_n(json, static_cast<UINT_T>(std::strlen(json)));
}

const CHAR_T* log_secret_text(const CHAR_T* secret)
{
    return (secret == nullptr || secret[0] == '\0') ? "" : "******";
}
