#include "device_core/payload_codec.h"

#include "base/crypto/aes.h"
#include "base/crypto/base64.h"
#include "base/crypto/crc32.h"
#include "base/crypto/md5.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_whole.h"
#include "base/outside_text/log_esc.h"
#include "base/time/uni_time.h"
#include "device_core/codec_version.h"
#include "device_core/gw_cntl.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

enum class Format { A, B };

struct Dispatch {
    const CHAR_T* ver;
    Format fmt;
};

const CHAR_T* chan_name(DP_CMD_TYPE_E cmd)
{
    return cmd == DP_CMD_MQ ? "MQTT" : "LAN";
}

const CHAR_T* own_version(DP_CMD_TYPE_E cmd)
{
    const GW_CNTL_S* gw = get_gw_cntl();
    return cmd == DP_CMD_MQ ? gw->gw_if.prtl_ver : gw->gw_if.lan_prtl_ver;
}

// A signing version packs format A (signed Base64 text; inside the LAN's
// session too, defence in depth), the others format B.
bool find_format(DP_CMD_TYPE_E cmd, const CHAR_T* ver, Dispatch* out)
{
    const CODEC_VER_S v = codec_version_of(cmd == DP_CMD_MQ ? CODEC_LINK_MQTT_PLAIN : CODEC_LINK_LAN, ver);
    if (v.ver == nullptr) {
        return false;
    }
    *out = Dispatch{v.ver, v.signs ? Format::A : Format::B};
    return true;
}

// The format of the device's own version on this channel; false (logged) for
// an unknown command or version. dir: "To" packing, "From" parsing.
bool dispatch(DP_CMD_TYPE_E cmd, const CHAR_T* dir, Dispatch* d)
{
    if (cmd != DP_CMD_LAN && cmd != DP_CMD_MQ) {
        PR_ERR("Invlaid Cmd:%d", cmd);
        return false;
    }
    const CHAR_T* ver = own_version(cmd);
    if (!find_format(cmd, ver, d)) {
        PR_ERR("Data %s %s But No Match Parse %s", dir, chan_name(cmd), log_esc(ver).s);
        return false;
    }
    PR_TRACE("Data %s %s AND V=%s", dir, chan_name(cmd), log_esc(d->ver).s);
    return true;
}

// The first 16 bytes of local_key, zero-padded.
std::array<BYTE_T, 16> codec_key()
{
    std::array<BYTE_T, 16> key{};
    const CHAR_T* lk = get_gw_cntl()->gw_actv.local_key;
    memcpy(key.data(), lk, strnlen(lk, key.size()));
    return key;
}

VOID_T put_be32(BYTE_T* p, UINT_T v)
{
    p[0] = static_cast<BYTE_T>(v >> 24);
    p[1] = static_cast<BYTE_T>(v >> 16);
    p[2] = static_cast<BYTE_T>(v >> 8);
    p[3] = static_cast<BYTE_T>(v);
}

UINT_T get_be32(const BYTE_T* p)
{
    return (UINT_T{p[0]} << 24) | (UINT_T{p[1]} << 16) | (UINT_T{p[2]} << 8) | UINT_T{p[3]};
}

// CRC-32 of the frame from offset 7; the length is carried in 16 bits on the wire.
UINT_T frame_crc(const BYTE_T* frame, UINT_T len)
{
    return hash_crc32i_total(frame + 7, static_cast<USHORT_T>((len - 7) & 0xFFFFu));
}

// The middle 16 hex characters of MD5("data=" b64 "||" "pv="|"lpv=" ver "||" local_key).
VOID_T sign(DP_CMD_TYPE_E cmd, const CHAR_T* ver, const CHAR_T* b64, size_t b64_len, CHAR_T out[16])
{
    const CHAR_T* lk = get_gw_cntl()->gw_actv.local_key;
    UNI_MD5_CTX_S ctx;
    uni_md5_init(&ctx);
    const auto feed = [&ctx](const CHAR_T* s, size_t n) {
        uni_md5_update(&ctx, reinterpret_cast<const BYTE_T*>(s), n);
    };
    feed("data=", 5);
    feed(b64, b64_len);
    feed("||", 2);
    const CHAR_T* pv = cmd == DP_CMD_MQ ? "pv=" : "lpv=";
    feed(pv, strlen(pv));
    feed(ver, strlen(ver));
    feed("||", 2);
    feed(lk, strnlen(lk, sizeof(get_gw_cntl()->gw_actv.local_key)));
    BYTE_T digest[16];
    uni_md5_final(&ctx, digest);
    static const CHAR_T* hex = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = hex[digest[4 + i] >> 4];
        out[2 * i + 1] = hex[digest[4 + i] & 15];
    }
}

// Constant time, so that a forger learns nothing from how long the check takes.
bool same_signature(const CHAR_T* a, const CHAR_T* b)
{
    unsigned diff = 0;
    for (int i = 0; i < 16; ++i) {
        diff |= static_cast<unsigned>(static_cast<BYTE_T>(a[i]) ^ static_cast<BYTE_T>(b[i]));
    }
    return diff == 0;
}

// Plain text of a frame. LAN: the members go inside the data object before its
// last "}", with no comma after an empty object ("{}" gives {"t":T}).
OPERATE_RET plain_text(DP_CMD_TYPE_E cmd, Format fmt, const CHAR_T* data, UINT_T protocol, UINT_T seq,
                       std::string& out)
{
    // Unsigned: the clock's seconds pass the signed 32-bit end in 2038.
    const TIME_T t = uni_time_get_posix();
    CHAR_T tail[64];
    if (cmd == DP_CMD_MQ) {
        snprintf(tail, sizeof(tail), "{\"protocol\":%d,\"t\":%u,\"data\":", static_cast<INT_T>(protocol),
                 static_cast<unsigned>(t));
        out = tail;
        out += data;
        if (fmt == Format::A) {
            snprintf(tail, sizeof(tail), ",\"s\":%d}", static_cast<INT_T>(seq));
            out += tail;
        } else {
            out += '}';
        }
        return OPRT_OK;
    }
    const CHAR_T* last = strrchr(data, '}');
    if (last == nullptr) {
        PR_ERR("Find last } fails %d", -1);
        return OPRT_COM_ERROR;
    }
    out.assign(data, static_cast<size_t>(last - data));
    const size_t end = out.find_last_not_of(" \t\r\n");
    const bool empty_object = end != std::string::npos && out[end] == '{';
    if (fmt == Format::A) {
        snprintf(tail, sizeof(tail), "%s\"t\":%u,\"s\":%d}", empty_object ? "" : ",",
                 static_cast<unsigned>(t), static_cast<INT_T>(seq));
    } else {
        snprintf(tail, sizeof(tail), "%s\"t\":%u}", empty_object ? "" : ",", static_cast<unsigned>(t));
    }
    out += tail;
    return OPRT_OK;
}

OPERATE_RET encrypt(const std::string& plain, BYTE_T** ec, UINT_T* ec_len)
{
    const auto key = codec_key();
    const OPERATE_RET rc = aes128_ecb_encode(reinterpret_cast<const BYTE_T*>(plain.data()),
                                             static_cast<UINT_T>(plain.size()), ec, ec_len, key.data());
    if (rc != OPRT_OK) {
        PR_ERR("aes128_ecb_encode error:%d", rc);
    }
    return rc;
}

OPERATE_RET pack_a(DP_CMD_TYPE_E cmd, const CHAR_T* ver, const BYTE_T* ec, UINT_T ec_len, BYTE_T** out,
                   UINT_T* out_len)
{
    const size_t size = 4 * ((ec_len + 2) / 3) + 20;
    auto* frame = static_cast<BYTE_T*>(Malloc(size));
    if (frame == nullptr) {
        PR_ERR("Malloc Fails %d", static_cast<INT_T>(size));
        return OPRT_MALLOC_FAILED;
    }
    auto* b64 = reinterpret_cast<CHAR_T*>(frame + PRO_FORMAT_A_HEAD);
    ravu_base64_encode(ec, b64, static_cast<INT_T>(ec_len));
    const size_t b64_len = strlen(b64);
    memcpy(frame, ver, PRO_VER_LEN);
    sign(cmd, ver, b64, b64_len, reinterpret_cast<CHAR_T*>(frame + PRO_VER_LEN));
    *out = frame;
    *out_len = static_cast<UINT_T>(PRO_FORMAT_A_HEAD + b64_len);
    return OPRT_OK;
}

OPERATE_RET pack_b(DP_CMD_TYPE_E cmd, const CHAR_T* ver, const BYTE_T* ec, UINT_T ec_len, UINT_T seq,
                   BYTE_T** out, UINT_T* out_len)
{
    const UINT_T len = PRO_FORMAT_B_HEAD + ec_len;
    auto* frame = static_cast<BYTE_T*>(Malloc(len + 16));
    if (frame == nullptr) {
        PR_ERR("Malloc Fails %d", static_cast<INT_T>(len));
        return OPRT_MALLOC_FAILED;
    }
    memcpy(frame, ver, PRO_VER_LEN);
    put_be32(frame + 3, 0);
    put_be32(frame + 7, seq);
    put_be32(frame + 11, 1);
    memcpy(frame + PRO_FORMAT_B_HEAD, ec, ec_len);
    if (cmd == DP_CMD_MQ) {
        put_be32(frame + 3, frame_crc(frame, len));
    }
    *out = frame;
    *out_len = len;
    return OPRT_OK;
}

OPERATE_RET decrypt(const BYTE_T* data, UINT_T len, BYTE_T** dec, UINT_T* dec_len)
{
    const auto key = codec_key();
    const OPERATE_RET rc = aes128_ecb_decode(data, len, dec, dec_len, key.data());
    if (rc != OPRT_OK) {
        PR_ERR("aes128_ecb_decode error:%d", rc);
    }
    return rc;
}

// The plain text of a decrypted frame: exactly its PKCS#7 padding after
// exactly one JSON document. The frame is ECB under an unkeyed CRC, so
// appended, doubled or foreign cipher blocks still decrypt; taking a text
// with anything more in it would let a captured command pass the replay
// guard as a text never seen. *out gets the document alone; dec is freed
// either way.
OPERATE_RET take_document(BYTE_T* dec, UINT_T dec_len, CHAR_T** out)
{
    const INT_T plain = aes_get_actual_length(dec, dec_len);
    if (plain < 0) {
        PR_ERR("frame refused: its padding is not PKCS#7 (%u bytes)", static_cast<unsigned>(dec_len));
        Free(dec);
        return OPRT_COM_ERROR;
    }
    size_t begin = 0;
    cJSON* doc = json_parse_whole(reinterpret_cast<const CHAR_T*>(dec), static_cast<size_t>(plain), &begin);
    if (doc == nullptr) {
        PR_ERR("frame refused: its text is not one JSON document alone (%d bytes)", plain);
        Free(dec);
        return OPRT_COM_ERROR;
    }
    cJSON_Delete(doc);
    const size_t len = static_cast<size_t>(plain) - begin;
    memmove(dec, dec + begin, len);
    dec[len] = '\0';
    *out = reinterpret_cast<CHAR_T*>(dec);
    return OPRT_OK;
}

OPERATE_RET parse_a(DP_CMD_TYPE_E cmd, const CHAR_T* ver, const BYTE_T* data, UINT_T len, CHAR_T** out)
{
    if (len < PRO_FORMAT_A_HEAD) {
        PR_ERR("data is NULL OR Len Invalid %d", static_cast<INT_T>(len));
        return OPRT_INVALID_PARM;
    }
    // Exactly the received Base64 bytes: a frame carries no terminator.
    const auto* b64 = reinterpret_cast<const CHAR_T*>(data + PRO_FORMAT_A_HEAD);
    const size_t b64_len = len - PRO_FORMAT_A_HEAD;
    // The signature first: nothing of a forged frame is decoded. The log
    // line names the signature received only; the one the key gives is the
    // very thing a forger lacks, so it never reaches a log.
    CHAR_T expect[17] = {};
    sign(cmd, ver, b64, b64_len, expect);
    const bool same = same_signature(expect, reinterpret_cast<const CHAR_T*>(data + PRO_VER_LEN));
    memset(expect, 0, sizeof(expect));
    if (!same) {
        CHAR_T got[17] = {};
        memcpy(got, data + PRO_VER_LEN, 16);
        PR_ERR("md5 check not match %s", log_esc(got).s);
        return OPRT_COM_ERROR;
    }
    const std::string b64_text(b64, b64_len);
    auto* bin = static_cast<BYTE_T*>(Malloc(len));
    if (bin == nullptr) {
        PR_ERR("Malloc %d Fails", static_cast<INT_T>(len));
        return OPRT_MALLOC_FAILED;
    }
    const INT_T n = ravu_base64_decode_n(b64_text.c_str(), bin, len);
    BYTE_T* dec = nullptr;
    UINT_T dec_len = 0;
    OPERATE_RET rc = n < 0 ? static_cast<OPERATE_RET>(OPRT_COM_ERROR)
                           : decrypt(bin, static_cast<UINT_T>(n), &dec, &dec_len);
    Free(bin);
    if (rc != OPRT_OK) {
        return rc;
    }
    return take_document(dec, dec_len, out);
}

OPERATE_RET parse_b(DP_CMD_TYPE_E cmd, const BYTE_T* data, UINT_T len, CHAR_T** out)
{
    if (cmd == DP_CMD_MQ) {
        const UINT_T crc = frame_crc(data, len);
        const UINT_T got = get_be32(data + 3);
        if (crc != got) {
            PR_ERR("crc check fails %x %x", got, crc);
            return OPRT_CRC32_MISMATCH;
        }
    }
    BYTE_T* dec = nullptr;
    UINT_T dec_len = 0;
    const OPERATE_RET rc = decrypt(data + PRO_FORMAT_B_HEAD, len - PRO_FORMAT_B_HEAD, &dec, &dec_len);
    if (rc != OPRT_OK) {
        return rc;
    }
    return take_document(dec, dec_len, out);
}

} // namespace

OPERATE_RET pack_data_with_cmd(DP_CMD_TYPE_E cmd, const CHAR_T* data, UINT_T protocol, UINT_T seq,
                               BYTE_T** out, UINT_T* out_len)
{
    return pack_data_with_cmd_plain(cmd, data, protocol, seq, out, out_len, nullptr);
}

OPERATE_RET pack_data_with_cmd_plain(DP_CMD_TYPE_E cmd, const CHAR_T* data, UINT_T protocol, UINT_T seq,
                                     BYTE_T** out, UINT_T* out_len, CHAR_T** plain_out)
{
    if (data == nullptr || out == nullptr || out_len == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    Dispatch d{};
    if (!dispatch(cmd, "To", &d)) {
        return OPRT_COM_ERROR;
    }
    std::string plain;
    OPERATE_RET rc = plain_text(cmd, d.fmt, data, protocol, seq, plain);
    if (rc != OPRT_OK) {
        return rc;
    }
    BYTE_T* ec = nullptr;
    UINT_T ec_len = 0;
    rc = encrypt(plain, &ec, &ec_len);
    if (rc != OPRT_OK) {
        return rc;
    }
    rc = d.fmt == Format::A ? pack_a(cmd, d.ver, ec, ec_len, out, out_len)
                            : pack_b(cmd, d.ver, ec, ec_len, seq, out, out_len);
    Free(ec);
    if (rc == OPRT_OK && plain_out != nullptr) {
        *plain_out = static_cast<CHAR_T*>(Malloc(plain.size() + 1));
        if (*plain_out == nullptr) {
            PR_ERR("Malloc Fails %d", static_cast<INT_T>(plain.size() + 1));
            Free(*out);
            *out = nullptr;
            return OPRT_MALLOC_FAILED;
        }
        memcpy(*plain_out, plain.c_str(), plain.size() + 1);
    }
    return rc;
}

OPERATE_RET parse_data_with_cmd(DP_CMD_TYPE_E cmd, const BYTE_T* data, UINT_T len, CHAR_T** out)
{
    if (data == nullptr || len <= 14 || out == nullptr) {
        PR_ERR("data is NULL OR Len Invalid %d", static_cast<INT_T>(len));
        return OPRT_INVALID_PARM;
    }
    Dispatch d{};
    if (!dispatch(cmd, "From", &d)) {
        return OPRT_COM_ERROR;
    }
    // The label is not signed: a frame under another one is no frame of this link.
    if (cmd == DP_CMD_MQ && memcmp(data, d.ver, PRO_VER_LEN) != 0) {
        CHAR_T label[PRO_VER_LEN + 1] = {};
        memcpy(label, data, PRO_VER_LEN);
        PR_ERR("frame refused: version label %s is not the link's %s", log_esc(label).s, d.ver);
        return OPRT_COM_ERROR;
    }
    return d.fmt == Format::A ? parse_a(cmd, d.ver, data, len, out) : parse_b(cmd, data, len, out);
}
