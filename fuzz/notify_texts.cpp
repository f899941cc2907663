// links: media device device_core cloud base platform
// The notification texts from stored configuration members and a caller's
// extra data: the presigned URLs of the three providers, the generic message
// and the "padding" member. Input: bucket, object, token, ak, sk, region and
// extra data separated by NUL bytes. Each text's length is its characters'
// (no NUL inside), and nothing is read or written outside the members.
#include "media/notify/notify_text.h"
#include "wifi_hwl_stubs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

void check(const std::string& text)
{
    if (std::strlen(text.c_str()) != text.size()) {
        std::abort();
    }
}

void set(CHAR_T* dst, size_t size, const std::string& src)
{
    const size_t n = src.size() < size - 1 ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> f(7);
    size_t at = 0;
    for (size_t i = 0; i < size && at < f.size(); ++i) {
        if (data[i] == 0) {
            ++at;
        } else {
            f[at] += static_cast<char>(data[i]);
        }
    }
    CLOUD_CONFIG_S c{};
    set(c.bucket, sizeof c.bucket, f[0]);
    set(c.object, sizeof c.object, f[1]);
    set(c.token, sizeof c.token, f[2]);
    set(c.ak, sizeof c.ak, f[3]);
    set(c.sk, sizeof c.sk, f[4]);
    set(c.region, sizeof c.region, f[5]);
    set(c.endpoint, sizeof c.endpoint, "s3.storage.test");
    for (const char* provider : {"s3", "oss", "azure"}) {
        set(c.provider, sizeof c.provider, provider);
        check(notify_presigned_url(&c, 1798200000));
    }
    std::vector<char> mem(sizeof(NOTIFICATION_MESSAGE) + 2 * sizeof(NOTIFICATION_MESSAGE_UNIT), 0);
    auto* m = reinterpret_cast<NOTIFICATION_MESSAGE*>(mem.data());
    m->count = 2;
    set(m->bucket, sizeof m->bucket, f[0]);
    set(m->unit[0].info, sizeof m->unit[0].info, f[1]);
    set(m->unit[0].key, sizeof m->unit[0].key, f[4]);
    set(m->unit[1].info, sizeof m->unit[1].info, f[5]);
    const NOTIFY_GENERIC_TEXT_S g = {f[3].c_str(), f[5].c_str(), f[4].c_str(), f[6].c_str()};
    check(notify_message_text(m, &g));
    check(notify_message_text(m, nullptr));
    std::vector<char> tm(sizeof(NOTIFY_TEXT_T) + sizeof(TEXT_KV_T), 0);
    auto* t = reinterpret_cast<NOTIFY_TEXT_T*>(tm.data());
    t->text_cnt = 1;
    std::memcpy(t->text[0].value, f[2].data(), f[2].size() < 16 ? f[2].size() : 16); // may fill all 16
    check(notify_text_extra(f[6].c_str(), t));
    return 0;
}
