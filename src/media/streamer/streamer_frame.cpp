// Building the streamer's outgoing frames and checking trailers.
#include "media/streamer/streamer_frame.h"

#include "base/crypto/sha256.h"
#include "base/log/log.h"
#include "base/sys/sys_random.h"
#include "media/streamer/streamer_wire.h"

#include <cstdio>
#include <cstring>

using streamer_wire::put_u32;
using streamer_wire::put_u64;

namespace
{

// Maps a single stream-kind bit to its slot in needPreRecord: audio 0, main 1, sub 2, third 3. Any
// other value, including a combination such as 3 (audio plus main), gives -1.
INT_T kind_index(UINT_T kind)
{
    switch (kind) {
    case E_STREAM_AUDIO:
        return 0;
    case E_STREAM_VIDEO_MAIN:
        return 1;
    case E_STREAM_VIDEO_SUB:
        return 2;
    case E_STREAM_VIDEO_3RD:
        return 3;
    default:
        return -1;
    }
}

// Fills the first 12 header bytes: version 1, the frame type and the size counted after the
// 28-byte header. Bytes 12 to 27 are left as the encryptor's call wrote them.
void put_header(BYTE_T* buf, UINT_T type, UINT_T size)
{
    put_u32(buf, 1);
    put_u32(buf + 4, type);
    put_u32(buf + 8, size);
}

// HMAC-SHA256 under localKey: the hashes with the inner and outer key blocks
// taken are kept on the link and copied for each frame, so a frame pays for
// its own bytes only.
void key_sign(STREAMER_LINK_S* link)
{
    // The cached contexts are rebuilt only when localKey differs from the key they were made from,
    // compared over all 17 bytes. signInner holds the inner hash with the ipad block absorbed;
    // signOuter is a fresh hash that has absorbed the opad block kept in signInner.
    if (link->signKeyed && strncmp(link->signKey, link->localKey, sizeof(link->signKey)) == 0) {
        return;
    }
    sha2_hmac_starts(&link->signInner, reinterpret_cast<const BYTE_T*>(link->localKey),
                     strnlen(link->localKey, sizeof(link->localKey)), 0);
    sha2_starts(&link->signOuter, 0);
    sha2_update(&link->signOuter, link->signInner.opad, sizeof(link->signInner.opad));
    // Records the key the cache now matches, so later frames under the same key skip the setup.
    memcpy(link->signKey, link->localKey, sizeof(link->signKey));
    link->signKeyed = TRUE;
}

// The trailer over the first headLen bytes of buf and the last cipher block,
// written after the ciphertext.
void sign_frame(STREAMER_LINK_S* link, BYTE_T* buf, UINT_T headLen, UINT_T cipherLen)
{
    // The caller must have checked cipherLen >= 16, since the last cipher block is read from just
    // before the trailer.
    key_sign(link);
    // Works on copies, so the cached contexts stay at the key-only state for the next frame.
    sha2_context inner = link->signInner;
    sha2_update(&inner, buf, headLen);
    sha2_update(&inner, buf + headLen + cipherLen - 16, 16);
    BYTE_T innerSum[32];
    sha2_finish(&inner, innerSum);
    sha2_context outer = link->signOuter;
    sha2_update(&outer, innerSum, sizeof(innerSum));
    // The trailer lands right after the ciphertext; callers reserved STREAMER_SIGN_LEN bytes there
    // when checking the send buffer's size.
    sha2_finish(&outer, buf + headLen + cipherLen);
}

} // namespace

VOID_T CalculateSignature(const STREAMER_LINK_S* link, const CHAR_T* stringToSign, UINT_T stringLen,
                          CHAR_T* signHexString)
{
    BYTE_T mac[32];
    const CHAR_T* pw = link->sessionInfo.passWord;
    // The key is the session password up to its terminator.
    sha2_hmac(reinterpret_cast<const BYTE_T*>(pw), strlen(pw), reinterpret_cast<const BYTE_T*>(stringToSign),
              stringLen, mac, 0);
    static const char kHex[] = "0123456789abcdef";
    // Each MAC byte becomes two characters, high nibble first: 0x3c gives "3c".
    for (int i = 0; i < 32; ++i) {
        signHexString[2 * i] = kHex[mac[i] >> 4];
        signHexString[2 * i + 1] = kHex[mac[i] & 15];
    }
    signHexString[64] = '\0';
}

INT_T CheckRecvSignature(STREAMER_LINK_S* link, const BYTE_T* frame, UINT_T headLen, const BYTE_T* lastBlock,
                         const BYTE_T* sign)
{
    // signInput holds 88 bytes. A command head (64) or audio head (68) plus the 16-byte block
    // fits; anything longer counts as a mismatch.
    if (headLen + 16 > sizeof(link->signInput)) {
        return 0;
    }
    // Header, block and last cipher block are laid out side by side so that one sha2_hmac call
    // covers them.
    memcpy(link->signInput, frame, headLen);
    memcpy(link->signInput + headLen, lastBlock, 16);
    BYTE_T mac[32];
    sha2_hmac(reinterpret_cast<const BYTE_T*>(link->localKey), strlen(link->localKey), link->signInput,
              headLen + 16, mac, 0);
    return streamer_wire::same_bytes(mac, sign, sizeof(mac)) ? 1 : 0;
}

UINT_T PrepareAuthBuffer(STREAMER_LINK_S* link, CMD_ID_E cmdID, AUTH_STATUS_E status)
{
    PR_DEBUG("prepare auth cmdID %d status %d", cmdID, status);
    SESSION_INFO_S* s = &link->sessionInfo;
    char text[320];
    int textLen = 0;
    if (cmdID == E_CMD_REQUEST) {
        // A new REQUEST clears ackSent, which handle_response requires to be clear before it
        // accepts the server's reply.
        link->ackSent = FALSE;
        // devRandom gets 32 random characters and a terminator in its 33 bytes. handle_response
        // later signs the same value.
        if (ravu_get_random_string(s->devRandom, 32) != OPRT_OK) {
            PR_ERR("no random for the request");
            return 0;
        }
        s->devRandom[32] = '\0';
        textLen = snprintf(text, sizeof(text), "{\"devId\":\"%s\",\"authorization\":\"random=%s\"}",
                           link->devId, s->devRandom);
    } else if (cmdID == E_CMD_ACK) {
        char toSign[256];
        // The ACK signs "user:session:devId:signature:serverRandom", where the last two were
        // stored by handle_response. The session id is cut to its 32 wire bytes.
        const int n = snprintf(toSign, sizeof(toSign), "%s:%.32s:%s:%s:%s", s->userName, s->sessionID,
                               link->devId, s->signature, s->serverRandom);
        if (n <= 0 || n >= static_cast<int>(sizeof(toSign))) {
            return 0;
        }
        // The string holds the user name and public values only, never the password.
        PR_DEBUG("string to sign [%s] size %d", toSign, n);
        char sig[65];
        CalculateSignature(link, toSign, static_cast<UINT_T>(n), sig);
        textLen = snprintf(text, sizeof(text),
                           "{\"devId\":\"%s\",\"statuscode\":%d,\"authorization\":\"signature=%s\"}",
                           link->devId, static_cast<int>(status), sig);
    } else {
        PR_ERR("unsupported cmd ID: %d", cmdID);
        return 0;
    }
    // The text must not have been truncated. The send buffer needs room for the command head, the
    // text plus one pad block, and the trailer.
    if (textLen <= 0 || textLen >= static_cast<int>(sizeof(text)) ||
        link->sendBufferLen < kStreamerCmdHead + static_cast<UINT_T>(textLen) + 16 + STREAMER_SIGN_LEN) {
        return 0;
    }
    BYTE_T* buf = link->pSendBuffer;
    // The 36-byte command block is the command id at offset 28 and the session id's 32 bytes at
    // 32.
    put_u32(buf + STREAMER_HEAD_LEN, cmdID);
    memcpy(buf + STREAMER_HEAD_LEN + 4, s->sessionID, 32);
    UINT_T cipherLen = 0;
    // The encryptor writes the ciphertext after the command block and is handed buf + 12, the
    // header's IV field. Ciphertext shorter than one block is refused because sign_frame reads its
    // last 16 bytes.
    if (link->pEncryptor == nullptr ||
        link->pEncryptor->Encrypt(reinterpret_cast<const BYTE_T*>(text), static_cast<UINT_T>(textLen),
                                  buf + kStreamerCmdHead, &cipherLen, buf + 12) != OPRT_OK ||
        cipherLen < 16) {
        PR_ERR("encrypt fail");
        return 0;
    }
    PR_DEBUG("auth message %.16s", reinterpret_cast<const char*>(buf + 12));
    // Example: 112 cipher bytes give size 36 + 112 + 32 = 180, and the function returns 28 + 180 =
    // 208.
    put_header(buf, E_CMD_FRAME, STREAMER_CMD_BLOCK_LEN + cipherLen + STREAMER_SIGN_LEN);
    sign_frame(link, buf, kStreamerCmdHead, cipherLen);
    PR_DEBUG("auth message size=%d+%d+%d+%d", STREAMER_HEAD_LEN, STREAMER_CMD_BLOCK_LEN, cipherLen,
             STREAMER_SIGN_LEN);
    // ackSent is raised only once the ACK frame is complete; handle_complete accepts 200 only
    // after it.
    if (cmdID == E_CMD_ACK) {
        link->ackSent = TRUE;
    }
    return kStreamerCmdHead + cipherLen + STREAMER_SIGN_LEN;
}

UINT_T streamer_build_media_frame(STREAMER_LINK_S* link, UINT_T streamKind, const Ring_Buffer_Node_S* node,
                                  const STREAMER_CHANNEL_INFO_S* info)
{
    const INT_T idx = kind_index(streamKind);
    if (idx < 0) {
        PR_ERR("unexpect streamType %d", streamKind);
        return 0;
    }
    const bool audio = streamKind == E_STREAM_AUDIO;
    const UINT_T blockLen = audio ? STREAMER_AUDIO_BLOCK_LEN : STREAMER_VIDEO_BLOCK_LEN;
    const UINT_T headLen = STREAMER_HEAD_LEN + blockLen;
    // The first test keeps the subtraction in the second from wrapping. For video the reserve is
    // 72 + 16 + 32 = 120, so node->size may be at most sendBufferLen - 120.
    if (link->sendBufferLen < headLen + 16 + STREAMER_SIGN_LEN ||
        node->size > link->sendBufferLen - headLen - 16 - STREAMER_SIGN_LEN) {
        PR_ERR("frame of %u bytes too large", node->size);
        return 0;
    }
    BYTE_T* buf = link->pSendBuffer;
    BYTE_T* b = buf + STREAMER_HEAD_LEN;
    // Both blocks start with kind and sequence number. Audio then carries databits, sample, codec
    // and a zero word, with timestamp at 24 and pts at 32 (40 bytes). Video carries frame type,
    // codec, width, height and fps, with timestamp at 28 and pts at 36 (44 bytes).
    put_u32(b, streamKind);
    put_u32(b + 4, node->seqNo);
    if (audio) {
        put_u32(b + 8, info->databits);
        put_u32(b + 12, info->sample);
        put_u32(b + 16, info->codec);
        put_u32(b + 20, 0);
        put_u64(b + 24, node->timestamp);
        put_u64(b + 32, node->pts);
    } else {
        put_u32(b + 8, node->type);
        put_u32(b + 12, info->codec);
        put_u32(b + 16, info->width);
        put_u32(b + 20, info->height);
        put_u32(b + 24, info->fps);
        put_u64(b + 28, node->timestamp);
        put_u64(b + 36, node->pts);
    }
    UINT_T cipherLen = 0;
    if (link->pEncryptor == nullptr ||
        link->pEncryptor->Encrypt(node->rawData, node->size, buf + headLen, &cipherLen, buf + 12) !=
            OPRT_OK ||
        cipherLen < 16) {
        PR_ERR("encrypt fail");
        return 0;
    }
    // Encrypted from the ring in place: a frame the writer reused meanwhile is
    // not sent, and the kind restarts at a new I-frame.
    const OPERATE_RET intact =
        link->frameIntact != nullptr ? link->frameIntact(node) : ravu_ipc_ring_buffer_frame_intact(node);
    if (intact != OPRT_OK) {
        PR_WARN("frame %u of kind %u overwritten while sent", node->seqNo, streamKind);
        link->needPreRecord[idx] = TRUE;
        return 0;
    }
    put_header(buf, node->type, blockLen + cipherLen + STREAMER_SIGN_LEN);
    sign_frame(link, buf, headLen, cipherLen);
    return headLen + cipherLen + STREAMER_SIGN_LEN;
}
