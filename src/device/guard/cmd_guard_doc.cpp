/*
 * Builds the two digests the replay guard compares for one received document. The text must parse
 * as a single JSON object. Its stamp is read, every member name is lowered, and the tree is
 * printed unformatted and hashed. The own digest keeps "protocol" only for signed frames; the body
 * digest then drops "protocol" and "t" from the same tree, so the steps must run in this order:
 * stamp, lower, own, body.
 */
#include "device/guard/cmd_guard_doc.h"

#include "base/crypto/sha256.h"
#include "base/outside_text/json_whole.h"
#include "base/util/json_ptr.h"
#include "device/guard/cmd_guard_stamp.h"

#include <cctype>
#include <cstring>

namespace
{

// Member names in lower case, at every depth.
VOID_T lower_names(cJSON* item)
{
    for (cJSON* c = item != nullptr ? item->child : nullptr; c != nullptr; c = c->next) {
        if (c->string != nullptr) {
            for (CHAR_T* p = c->string; *p != '\0'; ++p) {
                *p = static_cast<CHAR_T>(std::tolower(static_cast<unsigned char>(*p)));
            }
        }
        // Recursion lowers names at every depth, reaching objects nested inside arrays and objects
        // alike.
        lower_names(c);
    }
}

// Every top-level member of that (lower-case) name goes.
VOID_T drop(cJSON* root, const CHAR_T* name)
{
    // A single delete removes one member; the loop is needed because lowering can leave several
    // members with the same name, such as "T" and "t".
    while (cJSON_GetObjectItemCaseSensitive(root, name) != nullptr) {
        cJSON_DeleteItemFromObjectCaseSensitive(root, name);
    }
}

bool digest_printed(const cJSON* root, GuardDigest* out)
{
    // Printing the parsed tree, not hashing the received text, is what makes spacing, escapes and
    // number forms irrelevant to the digest.
    CHAR_T* text = cJSON_PrintUnformatted(root);
    if (text == nullptr) {
        return false;
    }
    *out = cmd_guard_digest(text, std::strlen(text));
    cJSON_free(text);
    return true;
}

} // namespace

GuardDigest cmd_guard_digest(const CHAR_T* text, size_t len)
{
    BYTE_T full[32];
    sha2(reinterpret_cast<const BYTE_T*>(text), len, full, 0);
    GuardDigest d{};
    // Only the leading d.size() bytes of the 32-byte digest are kept.
    std::memcpy(d.data(), full, d.size());
    return d;
}

bool cmd_guard_doc(const CHAR_T* text, bool signed_frames, GuardDoc* out)
{
    CjsonPtr root(text != nullptr ? json_parse_whole(text, std::strlen(text), nullptr) : nullptr);
    if (!cJSON_IsObject(root.get())) {
        return false;
    }
    // The stamp is read before any member is dropped, so out->t reflects the document as received
    // even though "t" is later removed for the body digest.
    cmd_guard_stamp(root.get(), &out->t);
    lower_names(root.get());
    if (!signed_frames) {
        drop(root.get(), "protocol");
    }
    if (!digest_printed(root.get(), &out->own)) {
        return false;
    }
    drop(root.get(), "protocol");
    drop(root.get(), "t");
    return digest_printed(root.get(), &out->body);
}
