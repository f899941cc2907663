// The receive step: a frame assembled from the socket, its length, trailer and
// padding checked, then the gateway's command or talkback audio handled.
#include "base/log/log.h"
#include "base/outside_text/json_int.h"
#include "media/streamer/streamer_frame.h"
#include "media/streamer/streamer_wire.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

using streamer_wire::get_u32;
using streamer_wire::get_u64;

namespace
{

constexpr UINT_T kAudioHead = STREAMER_HEAD_LEN + STREAMER_AUDIO_BLOCK_LEN;
constexpr UINT_T kHexSigLen = 64;

// A link without an event callback raises nothing; the source is passed as a pointer to a local
// value.
void raise_event(const STREAMER_LINK_S* link, TRANSFER_EVENT_E event)
{
    if (link->eventCb != nullptr) {
        UINT_T source = TRANSFER_SOURCE_TYPE_STREAMER;
        link->eventCb(event, &source);
    }
}

// A member of the wrong type counts as missing.
const cJSON* num_member(const cJSON* obj, const char* name)
{
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsNumber(m) ? m : nullptr;
}

const char* str_member(const cJSON* obj, const char* name)
{
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(m) ? m->valuestring : nullptr;
}

bool is_hex_sig(const char* s, size_t len)
{
    if (len != kHexSigLen) {
        return false;
    }
    for (size_t i = 0; i < len; ++i) {
        const char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// Expects an authorization of the form "x=sig,y=random": sig is the text between the first '=' and
// the first comma, and random is what follows the first '=' after that comma.
void handle_response(STREAMER_LINK_S* link, const cJSON* root)
{
    SESSION_INFO_S* s = &link->sessionInfo;
    // Accepted only while waiting for the response and before an ACK has gone out, so a repeated
    // RESPONSE changes nothing.
    if (link->status != E_STREAMING_AUTH_WAIT || link->ackSent) {
        PR_WARN("response out of order in state %d, ignored", static_cast<int>(link->status.load()));
        return;
    }
    const char* auth = str_member(root, "authorization");
    if (auth == nullptr) {
        PR_ERR("no authorization exist for response method");
        return;
    }
    char info[257];
    // The copy is cut to 256 characters so the string can be split in place.
    snprintf(info, sizeof(info), "%s", auth);
    PR_DEBUG("auth string[%s]", info);
    char* comma = strchr(info, ',');
    char* sigEq = strchr(info, '=');
    if (comma == nullptr || sigEq == nullptr || sigEq > comma || strchr(comma + 1, '=') == nullptr) {
        PR_ERR("unexpected format authinfo [%s]", info);
        return;
    }
    *comma = '\0';
    const char* sig = sigEq + 1;
    const char* random = strchr(comma + 1, '=') + 1;
    char toSign[200];
    // The server must have signed "user:session:devId:devRandom" with the devRandom sent in the
    // REQUEST.
    const int n = snprintf(toSign, sizeof(toSign), "%s:%.32s:%s:%s", s->userName, s->sessionID, link->devId,
                           s->devRandom);
    if (n <= 0 || n >= static_cast<int>(sizeof(toSign))) {
        return;
    }
    PR_DEBUG("string to sign [%s] size %d", toSign, n);
    char expected[65];
    CalculateSignature(link, toSign, static_cast<UINT_T>(n), expected);
    // The signature must be exactly 64 hex characters before it is compared with the expected one.
    if (!is_hex_sig(sig, strlen(sig)) || !streamer_wire::same_bytes(sig, expected, kHexSigLen)) {
        PR_ERR("sign not match [%.64s]", sig);
        return;
    }
    // Both values are stored for the ACK's string to sign in PrepareAuthBuffer.
    snprintf(s->signature, sizeof(s->signature), "%.64s", sig);
    snprintf(s->serverRandom, sizeof(s->serverRandom), "%.64s", random);
    PR_NOTICE("check server sign PASS");
    link->status = E_STREAMING_AUTH_ACK;
}

void handle_complete(STREAMER_LINK_S* link, const cJSON* root)
{
    const cJSON* code = num_member(root, "statuscode");
    if (code == nullptr) {
        PR_ERR("no statuscode exist for complete method");
        return;
    }
    // A 401 is taken in any state and sends the link back to START. Codes other than 401 and 200
    // are ignored.
    if (code->valueint == E_STATUS_AUTH_FAIL) {
        PR_ERR("auth 401 fail");
        link->status = E_STREAMING_START;
        return;
    }
    if (code->valueint != E_STATUS_OK) {
        return;
    }
    if (!link->ackSent || link->status != E_STREAMING_AUTH_WAIT) {
        PR_WARN("complete out of order in state %d, ignored", static_cast<int>(link->status.load()));
        return;
    }
    PR_NOTICE("auth complete, 200 OK");
    link->status = E_STREAMING_ONGOING;
    // Every stream kind starts at a fresh I-frame once streaming begins.
    for (auto& f : link->needPreRecord) {
        f = TRUE;
    }
    link->startRaised = TRUE;
    raise_event(link, TRANS_STREAMING_VIDEO_START);
}

void handle_set_config(STREAMER_LINK_S* link, const cJSON* root)
{
    const cJSON* st = num_member(root, "streamType");
    if (st == nullptr) {
        PR_ERR("no streamType exist for set config");
        return;
    }
    // Only the low 8 bits are kept: 0x103 gives 3 (audio and main).
    const auto types = static_cast<UINT_T>(st->valueint) & E_STREAM_MAX;
    PR_NOTICE("set streamType to %d", types);
    if (types == link->sessionInfo.streamType) {
        return;
    }
    link->sessionInfo.streamType = types;
    // Bits 0 to 3 match kind_index's slots. Each kind switched off is marked, so it restarts at an
    // I-frame when switched on again. Example: types 2 marks slots 0, 2 and 3.
    for (UINT_T i = 0; i < 4; ++i) {
        if ((types & (1u << i)) == 0) {
            link->needPreRecord[i] = TRUE;
        }
    }
}

void handle_audio_ctrl(STREAMER_LINK_S* link, const cJSON* root)
{
    const char* sid = str_member(root, "sessionId");
    if (sid == nullptr) {
        PR_ERR("no sessionId exist");
        return;
    }
    // Only the first 32 characters of sessionId are compared, as many as the session id carries on
    // the wire.
    if (strncmp(sid, link->sessionInfo.sessionID, 32) != 0) {
        PR_ERR("sessionId error");
        return;
    }
    const cJSON* codec = cJSON_GetObjectItemCaseSensitive(root, "audioCodec");
    if (cJSON_IsObject(codec)) {
        const struct {
            const char* name;
            UINT_T* field;
        } members[] = {{"codecType", &link->speaker.audioCodec},
                       {"sample", &link->speaker.audioSample},
                       {"dateBit", &link->speaker.audioDatabits},
                       {"channels", &link->speaker.audioChannel}};
        // A member that is no 32-bit count leaves the setting as it was.
        for (const auto& m : members) {
            json_int_as<UINT_T>(num_member(codec, m.name), 0, UINT32_MAX, m.field);
        }
    }
    // Without a status member the speaker settings change but no start or stop event is raised.
    if (const cJSON* st = num_member(root, "status")) {
        link->speaker.enable = st->valueint != 0 ? TRUE : FALSE;
        PR_NOTICE("set speaker...%d", link->speaker.enable);
        raise_event(link, link->speaker.enable ? TRANS_SPEAKER_START : TRANS_SPEAKER_STOP);
    }
}

OPERATE_RET handle_command(STREAMER_LINK_S* link, UINT_T cmdID, const char* text)
{
    PR_DEBUG("receive cmd frame id %d", cmdID);
    // DISCONNECT is acted on before any payload is parsed, so it works with or without one.
    if (cmdID == E_CMD_DISCONNECT) {
        link->status = E_STREAMING_STOP;
        return OPRT_OK;
    }
    if (cmdID != E_CMD_RESPONSE && cmdID != E_CMD_COMPLETE && cmdID != E_CMD_SET_CONFIG &&
        cmdID != E_CMD_AUDIO_CTRL) {
        PR_ERR("unknow cmd ID: %d", cmdID);
        // An id outside the accepted set ends the connection.
        return OPRT_STREAMER_BAD_CMD;
    }
    // A bare command other than DISCONNECT has no text and is logged and dropped here, as is any
    // text that is not a JSON object; the connection stays up.
    cJSON* root = text != nullptr ? cJSON_Parse(text) : nullptr;
    if (!cJSON_IsObject(root)) {
        PR_ERR("json parse fail. Rev:%.256s", text != nullptr ? text : "");
        cJSON_Delete(root);
        return OPRT_OK;
    }
    switch (cmdID) {
    case E_CMD_RESPONSE:
        handle_response(link, root);
        break;
    case E_CMD_COMPLETE:
        handle_complete(link, root);
        break;
    case E_CMD_SET_CONFIG:
        handle_set_config(link, root);
        break;
    default:
        handle_audio_ctrl(link, root);
        break;
    }
    cJSON_Delete(root);
    return OPRT_OK;
}

// Trailer, then ciphertext length and padding; the plain length, or -1 to drop.
INT_T open_payload(STREAMER_LINK_S* link, UINT_T headLen, UINT_T size)
{
    BYTE_T* buf = link->pReceiveBuffer;
    // Example: a command frame of size 180 with headLen 64 gives 28 + 180 - 32 - 64 = 112 cipher
    // bytes, and the trailer at offset 176.
    const UINT_T cipherLen = STREAMER_HEAD_LEN + size - STREAMER_SIGN_LEN - headLen;
    const BYTE_T* trailer = buf + STREAMER_HEAD_LEN + size - STREAMER_SIGN_LEN;
    // The trailer is checked before anything is decrypted; on a mismatch the frame is dropped but
    // the connection stays up.
    if (CheckRecvSignature(link, buf, headLen, trailer - 16, trailer) != 1) {
        PR_ERR("Signature error!");
        return -1;
    }
    UINT_T plainLen = 0;
    if (cipherLen == 0 || cipherLen % 16 != 0 || link->pEncryptor == nullptr ||
        link->pEncryptor->Decrypt(buf + headLen, cipherLen, link->plainBuffer, &plainLen, buf + 12) !=
            OPRT_OK ||
        plainLen >= sizeof(link->plainBuffer)) {
        PR_ERR("payload of %u bytes does not decrypt, dropped", cipherLen);
        return -1;
    }
    link->plainBuffer[plainLen] = 0;
    return static_cast<INT_T>(plainLen);
}

// Length rules of a header, before any body byte is read.
OPERATE_RET check_header(UINT_T type, UINT_T size)
{
    if (type != E_VIDEO_PB_FRAME && type != E_VIDEO_I_FRAME && type != E_AUDIO_FRAME && type != E_CMD_FRAME) {
        PR_ERR("receive unknown frame type %d", type);
        return OPRT_STREAMER_BAD_TYPE;
    }
    // The size cap of 4172 keeps header and body within the 4200-byte receive buffer. A command is
    // either a bare 36-byte block or at least 85 bytes; audio needs at least 89. Video is only
    // capped.
    const bool bad = size > STREAMER_RECV_MAX_SIZE ||
                     (type == E_CMD_FRAME && size != STREAMER_CMD_BLOCK_LEN &&
                      size < STREAMER_CMD_BLOCK_LEN + 16 + STREAMER_SIGN_LEN + 1) ||
                     (type == E_AUDIO_FRAME && size < STREAMER_AUDIO_BLOCK_LEN + 16 + STREAMER_SIGN_LEN + 1);
    if (bad) {
        PR_ERR("frame len error!!!! type %u size %u", type, size);
        return OPRT_STREAMER_FRAME_LEN;
    }
    return OPRT_OK;
}

OPERATE_RET handle_frame(STREAMER_LINK_S* link)
{
    BYTE_T* buf = link->pReceiveBuffer;
    const UINT_T type = get_u32(buf + 4);
    const UINT_T size = get_u32(buf + 8);
    if (type == E_CMD_FRAME) {
        const UINT_T cmdID = get_u32(buf + STREAMER_HEAD_LEN);
        // A bare 36-byte command carries no ciphertext and no trailer.
        if (size == STREAMER_CMD_BLOCK_LEN) {
            return handle_command(link, cmdID, nullptr);
        }
        if (open_payload(link, kStreamerCmdHead, size) < 0) {
            return OPRT_OK;
        }
        return handle_command(link, cmdID, reinterpret_cast<const char*>(link->plainBuffer));
    }
    if (type != E_AUDIO_FRAME) {
        return OPRT_OK; // the gateway sends no video; consumed and ignored
    }
    // Audio that arrives before streaming is under way is dropped without checking its trailer.
    if (link->status != E_STREAMING_ONGOING) {
        PR_WARN("Not auth ready for receive audio data");
        return OPRT_OK;
    }
    const INT_T plainLen = open_payload(link, kAudioHead, size);
    if (plainLen < 0 || link->audioDataCb == nullptr) {
        return OPRT_OK;
    }
    const BYTE_T* block = buf + STREAMER_HEAD_LEN;
    TRANSFER_AUDIO_FRAME_S frame{};
    // The format comes from the last AUDIO_CTRL settings; the timing comes from the frame's block,
    // at the offsets the audio block is built with.
    frame.audio_codec = static_cast<RAVU_CODEC_ID>(link->speaker.audioCodec);
    frame.audio_sample = link->speaker.audioSample;
    frame.audio_databits = link->speaker.audioDatabits;
    frame.audio_channel = link->speaker.audioChannel;
    frame.p_audio_buf = link->plainBuffer;
    frame.buf_len = static_cast<UINT_T>(plainLen);
    frame.timestamp = get_u64(block + 24);
    frame.pts = get_u64(block + 32);
    link->audioDataCb(&frame, TRANSFER_SOURCE_TYPE_STREAMER);
    return OPRT_OK;
}

} // namespace

VOID_T streamer_link_reset(STREAMER_LINK_S* link)
{
    // Waits for a 28-byte header with nothing read yet.
    link->recv = RECV_MGT_T{E_RECV_HEAD, STREAMER_HEAD_LEN, STREAMER_HEAD_LEN};
    link->ackSent = FALSE;
}

OPERATE_RET streamer_recv_step(STREAMER_LINK_S* link, INT_T fd)
{
    RECV_MGT_T* r = &link->recv;
    // Checks the state kept from earlier steps. A state that fails, such as INVAILD after a
    // rejected header or an all-zero link, restarts at a new header.
    const bool sound = (r->stage == E_RECV_HEAD && r->data_size == STREAMER_HEAD_LEN && r->left_size > 0 &&
                        r->left_size <= STREAMER_HEAD_LEN) ||
                       (r->stage == E_RECV_BODY && r->data_size >= STREAMER_HEAD_LEN &&
                        r->data_size <= STREAMER_RECV_BUF_LEN && r->left_size > 0 &&
                        r->left_size <= r->data_size - STREAMER_HEAD_LEN);
    if (!sound) {
        *r = RECV_MGT_T{E_RECV_HEAD, STREAMER_HEAD_LEN, STREAMER_HEAD_LEN};
    }
    for (;;) {
        // Reads into the part still missing. Example: with 10 of 28 header bytes in, it reads up
        // to 18 bytes at offset 10.
        const ssize_t n = recv(fd, link->pReceiveBuffer + (r->data_size - r->left_size), r->left_size, 0);
        if (n == 0) {
            PR_ERR("service stopped by server!");
            return OPRT_STREAMER_CLOSED;
        }
        if (n < 0) {
            // No data for now, or an interrupted call: the partial frame stays in recv for the
            // next step.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                return OPRT_OK;
            }
            PR_ERR("recv errno %d", errno);
            return OPRT_STREAMER_CLOSED;
        }
        r->left_size -= static_cast<UINT_T>(n);
        if (r->left_size > 0) {
            continue;
        }
        if (r->stage == E_RECV_HEAD) {
            // With the header complete, the body size decides how many more bytes to read. A video
            // frame may announce size 0 and is then handled with no body.
            const UINT_T size = get_u32(link->pReceiveBuffer + 8);
            const OPERATE_RET rc = check_header(get_u32(link->pReceiveBuffer + 4), size);
            if (rc != OPRT_OK) {
                r->stage = E_RECV_INVAILD;
                return rc;
            }
            r->stage = E_RECV_BODY;
            r->data_size = STREAMER_HEAD_LEN + size;
            r->left_size = size;
            if (size > 0) {
                continue;
            }
        }
        *r = RECV_MGT_T{E_RECV_HEAD, STREAMER_HEAD_LEN, STREAMER_HEAD_LEN};
        return handle_frame(link);
    }
}
