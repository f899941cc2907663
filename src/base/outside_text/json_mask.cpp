#include "base/outside_text/json_mask.h"

#include "base/mem/mem_pool.h"

#include <cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

// A member holds a secret when its name, in lower case without '_' and '-'
// (so localKey, local_key and LOCAL-KEY read alike), contains one of these.
// A name that merely contains one ("monkey") is masked too: a hidden value
// costs less than a shown secret.
// Credentials by another word: an HTTP authorisation (authorization,
// proxy_authorization, authorize), a cookie (cookie, set-cookie) and a
// bearer grant.
constexpr std::string_view kSecretParts[] = {"key", "secret",     "pass",   "pwd",      "token",
                                             "psk", "credential", "cookie", "authoriz", "bearer"};
// Whole names that hold a secret without saying so: the relay's user name,
// the P2P init string, storage's secret access key and the signalling's SDP
// (it carries the media key and ICE password).
constexpr std::string_view kSecretNames[] = {"username", "initstr", "sk", "sdp"};
// Short words that hold a secret only as a word of their own: a caller's
// authorisation (auth, authHeader, x-auth) and a PIN or one-time code
// (pin, pinCode, door_pin, PIN2, otp). Inside a longer word they are
// innocent: ping, mapping, spinner, author, authority.
constexpr std::string_view kSecretWords[] = {"auth", "pin", "pins", "pincode", "otp"};
// Names that contain a part above but are no secret themselves: the public
// product id, a digest of a key, a data point's mode flag, a URL, a video
// frame kind, and the lists of ICE and relay servers of a session (shown, so
// a connection log keeps its form; the credentials inside are still masked).
constexpr std::string_view kShownNames[] = {"productkey", "enckeymd5", "passive",  "httpspskurl",
                                            "keyframe",   "icetoken",  "tcptoken", "udptoken"};
constexpr std::string_view kMask = "\"******\"";

std::string folded(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        if (c == '_' || c == '-') {
            continue;
        }
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

bool is_in(std::string_view name, const std::string_view* list, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (name == list[i]) {
            return true;
        }
    }
    return false;
}

// The words of a name as it is written: split at every byte that is not a
// letter or digit, between a lower-case letter and an upper-case one,
// between letters and digits, and before the last capital of a run that a
// lower-case letter follows ("PINCode" is PIN, Code); in lower case.
std::vector<std::string> words(std::string_view name)
{
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::vector<std::string> out;
    std::string word;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (!lower(c) && !upper(c) && !digit(c)) {
            if (!word.empty()) {
                out.push_back(word);
                word.clear();
            }
            continue;
        }
        if (!word.empty()) {
            const char p = name[i - 1];
            const bool hump = upper(c) && (lower(p) || digit(p));
            const bool run_end = upper(c) && upper(p) && i + 1 < name.size() && lower(name[i + 1]);
            const bool kind = digit(c) != digit(p);
            if (hump || run_end || kind) {
                out.push_back(word);
                word.clear();
            }
        }
        word += upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (!word.empty()) {
        out.push_back(word);
    }
    return out;
}

bool secret_name(std::string_view raw)
{
    const std::string name = folded(raw);
    if (is_in(name, kShownNames, std::size(kShownNames))) {
        return false;
    }
    if (is_in(name, kSecretNames, std::size(kSecretNames))) {
        return true;
    }
    for (const std::string_view part : kSecretParts) {
        if (name.find(part) != std::string::npos) {
            return true;
        }
    }
    for (const std::string& word : words(raw)) {
        if (is_in(word, kSecretWords, std::size(kSecretWords))) {
            return true;
        }
    }
    return false;
}

// The escapes of a JSON string's body undone as far as the name rule needs:
// \uXXXX below 0x80 becomes its byte, others a '?'.
std::string unescaped(std::string_view body)
{
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\' || i + 1 >= body.size()) {
            out += body[i];
            continue;
        }
        const char e = body[++i];
        if (e == 'u' && i + 4 < body.size()) {
            const unsigned long cp = std::strtoul(std::string(body.substr(i + 1, 4)).c_str(), nullptr, 16);
            out += cp < 0x80 ? static_cast<char>(cp) : '?';
            i += 4;
        } else {
            out += e;
        }
    }
    return out;
}

// Whether a member of this name (the body of its JSON string) must be masked:
// as it reads whole, and as a reader that stops at an escaped NUL sees it.
bool secret_member(std::string_view body)
{
    const std::string name = unescaped(body);
    const size_t nul = name.find('\0');
    return secret_name(name) || (nul != std::string::npos && secret_name(name.substr(0, nul)));
}

bool json_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// End (one past) of the JSON string that starts with the quote at i.
size_t string_end(std::string_view s, size_t i)
{
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return s.size();
}

// End (one past) of the JSON value that starts at i.
size_t value_end(std::string_view s, size_t i)
{
    if (i >= s.size()) {
        return i;
    }
    if (s[i] == '"') {
        return string_end(s, i);
    }
    if (s[i] == '{' || s[i] == '[') {
        size_t depth = 0;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '"') {
                i = string_end(s, i);
                continue;
            }
            depth += (c == '{' || c == '[') ? 1 : 0;
            depth -= (c == '}' || c == ']') ? 1 : 0;
            ++i;
            if (depth == 0) {
                break;
            }
        }
        return i;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !json_space(s[i])) {
        ++i;
    }
    return i;
}

// The bytes of one whole JSON document as they came, each secret member's
// value replaced by the mask.
std::string masked_document(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    std::vector<char> open; // the containers the scan is in
    bool name_next = false;
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
            const size_t end = string_end(s, i);
            out.append(s.substr(i, end - i));
            const bool secret = name_next && secret_member(s.substr(i + 1, end - i - 2));
            name_next = false;
            i = end;
            if (!secret) {
                continue;
            }
            while (i < s.size() && (json_space(s[i]) || s[i] == ':')) {
                out += s[i++];
            }
            i = value_end(s, i);
            out.append(kMask);
            continue;
        }
        if (c == '{' || c == '[') {
            open.push_back(c);
            name_next = c == '{';
        } else if (c == '}' || c == ']') {
            if (!open.empty()) {
                open.pop_back();
            }
            name_next = false;
        } else if (c == ',') {
            name_next = !open.empty() && open.back() == '{';
        }
        out += c;
        ++i;
    }
    return out;
}

CHAR_T* copy_text(std::string_view text)
{
    auto* out = static_cast<CHAR_T*>(Malloc(text.size() + 1));
    if (out != nullptr) {
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
    }
    return out;
}

} // namespace

BOOL_T json_mask_is_secret_name(const CHAR_T* name)
{
    return (name != nullptr && secret_name(name)) ? TRUE : FALSE;
}

CHAR_T* json_mask_secrets_n(const CHAR_T* json, UINT_T len)
{
    if (json == nullptr) {
        return nullptr;
    }
    // The parser only says where one document ends: what is shown is the
    // bytes that came, never a re-print of what the parser made of them.
    const CHAR_T* end = nullptr;
    cJSON* root = cJSON_ParseWithLengthOpts(json, len, &end, false);
    if (root == nullptr || end == nullptr) {
        cJSON_Delete(root);
        CHAR_T note[48];
        std::snprintf(note, sizeof note, "<%u bytes, not JSON>", len);
        return copy_text(note);
    }
    cJSON_Delete(root);
    std::string out = masked_document(std::string_view(json, static_cast<size_t>(end - json)));
    size_t rest = len - static_cast<size_t>(end - json);
    while (rest > 0 && json_space(end[0])) {
        ++end;
        --rest;
    }
    if (rest > 0) {
        // What follows the document is not shown: it may be anything.
        CHAR_T note[48];
        std::snprintf(note, sizeof note, "<%zu more bytes>", rest);
        out += note;
    }
    return copy_text(out);
}

CHAR_T* json_mask_secrets(const CHAR_T* json)
{
    return json == nullptr ? nullptr : json_mask_secrets_n(json, static_cast<UINT_T>(std::strlen(json)));
}

const CHAR_T* log_secret_text(const CHAR_T* secret)
{
    return (secret == nullptr || secret[0] == '\0') ? "" : "******";
}
