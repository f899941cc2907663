// The recent-session registry: ids of offers already seen (so a repeated
// offer makes no second session), a caller's user string per session id, and
// the text helpers the engine shares.
#include "base/outside_text/log_esc.h"
#include "p2p/p2p_clock.h"
#include "p2p/p2p_log.h"
#include "rtc/engine/rtc_ctx.h"

#include <cstring>
#include <memory>

namespace
{

// strncmp is bounded by the 64-byte array, so a stored id that fills it is compared without
// needing a terminator.
bool same_id(const ravu_p2p_rtc_registry_entry_t& e, const char* id)
{
    return strncmp(e.session_id, id, sizeof(e.session_id)) == 0;
}

} // namespace

int ctx_registry_add(ravu_p2p_rtc_ctx_t* ctx, const char* session_id)
{
    // A duplicate returns -1 and leaves the stored time unchanged, so an id seen once keeps its
    // original age.
    std::lock_guard<std::mutex> guard(ctx->registry_lock);
    for (const auto& e : ctx->registry) {
        if (same_id(e, session_id)) {
            return -1;
        }
    }
    const uint64_t now = ravu_p2p_misc_get_current_time_ms();
    ravu_p2p_rtc_registry_entry_t entry{};
    entry.time_ms = now;
    ctx_copy(entry.session_id, sizeof(entry.session_id), session_id);
    ctx->registry.push_back(entry);
    ravu_p2p_log_debug("ctx_add_session: session id: %s\n", log_esc(entry.session_id).s);
    // Entries are kept in arrival order, so the front is the oldest. Pushing the 20th entry brings
    // the size to 20, which drops the front and leaves 19. Entries 600000 ms old or older are
    // dropped too. The new entry is stamped now, so it is never aged out here.
    while (!ctx->registry.empty() && (ctx->registry.size() >= RAVU_P2P_RTC_REGISTRY_MAX ||
                                      now - ctx->registry.front().time_ms >= RAVU_P2P_RTC_REGISTRY_AGE_MS)) {
        ravu_p2p_log_debug("ctx_del_session: session id: %s\n", log_esc(ctx->registry.front().session_id).s);
        ctx->registry.pop_front();
    }
    return 0;
}

void ctx_registry_set_user_string(ravu_p2p_rtc_ctx_t* ctx, const char* session_id, const char* user_str)
{
    std::lock_guard<std::mutex> guard(ctx->registry_lock);
    // An id that is not listed changes nothing.
    for (auto& e : ctx->registry) {
        if (same_id(e, session_id)) {
            ctx_copy(e.user_str, sizeof(e.user_str), user_str);
            ravu_p2p_log_debug("ctx_set_user_string: session id: %s, user str: %s\n", log_esc(e.session_id).s,
                               log_esc(e.user_str).s);
            return;
        }
    }
}

int ctx_registry_get_user_string(ravu_p2p_rtc_ctx_t* ctx, const char* session_id, char* out, int out_size)
{
    std::lock_guard<std::mutex> guard(ctx->registry_lock);
    ravu_p2p_log_debug("ctx_get_user_string: session id: %s\n", log_esc(session_id).s);
    // On a miss this returns -1 and out is left as it was.
    for (const auto& e : ctx->registry) {
        if (same_id(e, session_id)) {
            ctx_copy(out, static_cast<size_t>(out_size), e.user_str);
            return 0;
        }
    }
    return -1;
}

void ctx_copy(char* dst, size_t size, const char* src)
{
    // A size of 0 writes nothing and nullptr copies as an empty string: copying "hello" with a
    // size of 4 gives "hel".
    if (size == 0) {
        return;
    }
    const size_t n = src == nullptr ? 0 : strnlen(src, size - 1);
    memcpy(dst, src == nullptr ? "" : src, n);
    dst[n] = '\0';
}

const char* ctx_json_string(const cJSON* obj, const char* name)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

int ctx_token_text(const cJSON* item, const char* name, char* out, size_t size)
{
    // A nullptr item returns 0 and leaves out untouched. A failed print is refused and logged with
    // a length of 0.
    if (item == nullptr) {
        return 0;
    }
    const std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(item), &cJSON_free);
    const size_t len = text == nullptr ? 0 : strlen(text.get());
    // The text needs room for its terminator: 2047 characters fit in a 2048-byte out, but 2048
    // characters do not.
    if (text == nullptr || len >= size) {
        ravu_p2p_log_error("token %s of %zu characters refused: at most %zu fit\n", name, len, size - 1);
        return -1;
    }
    memcpy(out, text.get(), len + 1);
    return 0;
}

uint32_t ctx_path_from_text(const char* text)
{
    if (text == nullptr) {
        return RAVU_P2P_RTC_PATH_MQTT;
    }
    // The loop starts at LAN, so "mqtt", the empty entry and any unknown text all fall through to
    // the MQTT default.
    static const char* const kNames[] = {"", "mqtt", "lan", "http", "relay"};
    for (uint32_t i = RAVU_P2P_RTC_PATH_LAN; i < RAVU_P2P_RTC_PATH_COUNT; ++i) {
        if (strcmp(text, kNames[i]) == 0) {
            return i;
        }
    }
    return RAVU_P2P_RTC_PATH_MQTT;
}

const char* ctx_path_text(uint32_t path)
{
    static const char* const kNames[] = {"mqtt", "mqtt", "lan", "http", "relay"};
    // Index 0 and any number past RELAY both read "mqtt".
    return path < RAVU_P2P_RTC_PATH_COUNT ? kNames[path] : "mqtt";
}
