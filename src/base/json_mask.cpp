/*
 * Produces a copy of a JSON text in which the values of secret-looking members are replaced by a
 * fixed mask. The text is parsed with cJSON, and the tree is walked recursively. Any member whose
 * name matches a listed secret name, ignoring case, gets a new string node in place of its whole
 * value. The tree is then printed compactly and copied into a pool buffer. Text that does not
 * parse yields only a note with its byte count, so none of it passes through.
 */
#include "base/json_mask.h"

#include "base/mem/mem_pool.h"

#include <cJSON.h>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace
{

// Names match whole and ignoring case, so "Token" matches but "tokenId" does not.
constexpr const CHAR_T* kSecretNames[] = {"token",  "passwd",   "pwd", "password",   "key",
                                          "secKey", "localKey", "sk",  "encryptKey", "authKey"};
constexpr const CHAR_T* kMask = "******";

VOID_T mask_tree(cJSON* node)
{
    cJSON* child = nullptr;
    cJSON_ArrayForEach(child, node)
    {
        if (child->string != nullptr && json_mask_is_secret_name(child->string)) {
            cJSON* masked = cJSON_CreateString(kMask);
            if (masked != nullptr) {
                cJSON_ReplaceItemViaPointer(node, child, masked);
                // cJSON_ReplaceItemViaPointer deletes the old node, and cJSON_ArrayForEach steps
                // through child->next, so child must point at the node now in the tree.
                child = masked;
            }
            continue;
        }
        // Only members that are not masked are descended into; a masked object or array is
        // replaced whole.
        mask_tree(child);
    }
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
    mask_tree(root);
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
