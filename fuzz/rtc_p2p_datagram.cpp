// links: rtc
// Datagrams a P2P session receives over ICE or a relay come from the network:
// whatever arrives must be dropped or reach the channels without leaving a
// buffer. The input is cut into datagrams (two length bytes, then the bytes);
// every second one gets a valid tag under the fixed key, so KCP, the
// decryption hook and the padding rule are reached. Then the channels are read.
#include "rtc_engine_fuzz.h"

#include "rtc/session/rtc_p2p_session.h"

#include <mbedtls/md.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rtcfuzz::Engine engine;
    ravu_p2p_rtc_ctx_t* ctx = engine.ctx();
    for (uint32_t i = 0; i < 4; ++i) {
        ctx->options.send_buf_size[i] = 51200;
        ctx->options.recv_buf_size[i] = 51200;
    }
    auto s = std::make_unique<ravu_p2p_rtc_session_t>();
    s->ctx = ctx;
    s->params.loop = &ctx->loop;
    s->params.channel_count = 4;
    s->params.callee = 1;
    const ravu_p2p_rtc_session_ops_t* ops = ravu_p2p_rtc_engine_session_ops();
    if (ops->create(s.get()) != 0) {
        return 0;
    }
    auto* p = static_cast<rtc_p2p_session*>(s->impl);
    static const uint8_t kKey[RTC_CHANNEL_KEY] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    memcpy(p->key, kKey, sizeof(kKey));
    for (auto& ch : p->channels) {
        rtc_channel_set_key(ch.get(), kKey);
    }
    const mbedtls_md_info_t* sha1 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    size_t off = 0;
    for (int n = 0; off + 2 <= size; ++n) {
        const size_t len = std::min<size_t>((size_t{data[off]} << 8 | data[off + 1]) % 1500, size - off - 2);
        std::vector<uint8_t> dgram(data + off + 2, data + off + 2 + len);
        off += 2 + len;
        if (n % 2 == 1) {
            uint8_t tag[RTC_CHANNEL_TAG];
            mbedtls_md_hmac(sha1, kKey, sizeof(kKey), dgram.data(), dgram.size(), tag);
            dgram.insert(dgram.end(), tag, tag + sizeof(tag));
        }
        rtc_session_input(p, dgram.data(), static_cast<uint32_t>(dgram.size()));
    }
    std::vector<uint8_t> buf(2048);
    for (auto& ch : p->channels) {
        int len = static_cast<int>(buf.size());
        while (rtc_channel_read(ch.get(), buf.data(), &len, 0) == 0) {
            len = static_cast<int>(buf.size());
        }
    }
    ops->destroy(s.get());
    uv_run(&ctx->loop, UV_RUN_NOWAIT); // the session's timer closes
    return 0;
}
