// links: media device_core cloud base platform
// The streamer's receive step over a socket pair, in three states (waiting
// for the RESPONSE, waiting for the COMPLETE, streaming), with the bytes split
// into reads anywhere. Half of each input becomes a command text or talkback
// audio that the target encrypts and signs with the link's keys, so the
// parsers behind the trailer are reached; the other half follows raw.
//
// Input: state, chunk length (0: whole), kind (odd: audio; even: command id
// kind/2 mod 8), then the bytes.
#include "base/crypto/sha256.h"
#include "media/cloud_calls/media_cloud.h"
#include "media/crypt/media_encryptor.h"
#include "media/streamer/streamer_frame.h"
#include "wifi_hwl_stubs.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

const char kLocalKey[] = "fuzzLocalKey0001";

OPERATE_RET fixed_key(cJSON** result)
{
    *result = cJSON_CreateObject();
    cJSON_AddStringToObject(*result, "encryptKey", "fuzz-stream-key0");
    return 0;
}

OPERATE_RET no_skill(const CHAR_T*, const CHAR_T*)
{
    return -1;
}

INT_T on_event(TRANSFER_EVENT_E, VOID_T*)
{
    return 0;
}

VOID_T on_audio(TRANSFER_AUDIO_FRAME_S* f, UINT_T)
{
    // Touch every byte handed over: ASan sees a read past the plain text.
    volatile BYTE_T sum = 0;
    for (UINT_T i = 0; i < f->buf_len; ++i) {
        sum = static_cast<BYTE_T>(sum + f->p_audio_buf[i]);
    }
}

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    const uint32_t be = htonl(x);
    memcpy(v.data() + at, &be, 4);
}

// A frame as the gateway signs it: header, block, ciphertext, trailer.
std::vector<uint8_t> signed_frame(ENCRYPTOR_S* enc, bool audio, uint32_t cmd, const uint8_t* text, size_t len)
{
    const size_t block = audio ? STREAMER_AUDIO_BLOCK_LEN : STREAMER_CMD_BLOCK_LEN;
    std::vector<uint8_t> f(STREAMER_HEAD_LEN + block + len + 16 + STREAMER_SIGN_LEN, 0);
    UINT_T cipher = 0;
    if (enc->Encrypt(text, static_cast<UINT_T>(len), f.data() + STREAMER_HEAD_LEN + block, &cipher,
                     f.data() + 12) != OPRT_OK) {
        return {};
    }
    f.resize(STREAMER_HEAD_LEN + block + cipher + STREAMER_SIGN_LEN);
    put32(f, 0, 1);
    put32(f, 4, audio ? 3 : 4);
    put32(f, 8, static_cast<uint32_t>(block + cipher + STREAMER_SIGN_LEN));
    if (audio) {
        put32(f, STREAMER_HEAD_LEN, E_STREAM_AUDIO);
    } else {
        put32(f, STREAMER_HEAD_LEN, cmd);
        memcpy(f.data() + STREAMER_HEAD_LEN + 4, "fuzzsession00000fuzzsession00000", 32);
    }
    std::vector<uint8_t> in(f.begin(), f.begin() + static_cast<long>(STREAMER_HEAD_LEN + block));
    in.insert(in.end(), f.begin() + static_cast<long>(STREAMER_HEAD_LEN + block + cipher - 16),
              f.begin() + static_cast<long>(STREAMER_HEAD_LEN + block + cipher));
    sha2_hmac(reinterpret_cast<const BYTE_T*>(kLocalKey), strlen(kLocalKey), in.data(), in.size(),
              f.data() + STREAMER_HEAD_LEN + block + cipher, 0);
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const MEDIA_CLOUD_CALLS_S kCalls = {fixed_key, no_skill};
    static ENCRYPTOR_S* const enc = [] {
        media_cloud_set_calls(&kCalls);
        return GetEncryptorInstance();
    }();
    if (size < 3 || size > 16384 || !enc->inited) {
        return 0;
    }
    static const STREAMING_STATUS_E kStates[] = {E_STREAMING_AUTH_WAIT, E_STREAMING_AUTH_WAIT,
                                                 E_STREAMING_ONGOING};
    auto link = std::make_unique<STREAMER_LINK_S>();
    snprintf(link->devId, sizeof(link->devId), "fuzzdevice0000000001");
    snprintf(link->localKey, sizeof(link->localKey), "%s", kLocalKey);
    snprintf(link->sessionInfo.userName, sizeof(link->sessionInfo.userName), "user");
    snprintf(link->sessionInfo.passWord, sizeof(link->sessionInfo.passWord), "fuzz-password");
    memcpy(link->sessionInfo.sessionID, "fuzzsession00000fuzzsession00000", 32);
    snprintf(link->sessionInfo.devRandom, sizeof(link->sessionInfo.devRandom),
             "0123456789abcdef0123456789abcdef");
    link->status = kStates[data[0] % 3];
    link->ackSent = data[0] % 3 != 0 ? TRUE : FALSE;
    link->pEncryptor = enc;
    link->eventCb = on_event;
    link->audioDataCb = on_audio;
    streamer_link_reset(link.get());
    const size_t chunk = data[1] == 0 ? 16384 : data[1];
    const bool audio = (data[2] & 1) != 0;
    const uint8_t* rest = data + 3;
    const size_t n = size - 3;
    std::vector<uint8_t> stream = signed_frame(enc, audio, (data[2] >> 1) % 8, rest, n / 2);
    stream.insert(stream.end(), rest + n / 2, rest + n);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return 0;
    }
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    int big = 1 << 18;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    for (size_t off = 0; off < stream.size(); off += chunk) {
        const size_t len = stream.size() - off < chunk ? stream.size() - off : chunk;
        if (write(sv[1], stream.data() + off, len) != static_cast<ssize_t>(len)) {
            break;
        }
        OPERATE_RET rc = OPRT_OK;
        // A read may end at a frame; keep stepping while bytes are left.
        for (int i = 0; i < 64 && rc == OPRT_OK; ++i) {
            rc = streamer_recv_step(link.get(), sv[0]);
        }
        if (rc != OPRT_OK) {
            break;
        }
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
