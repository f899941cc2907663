// Helpers shared by the STUN tests: hex, RAII message owners, quiet logging.
#pragma once

#include "p2p/digest/md5.h"
#include "p2p/p2p_log.h"
#include "p2p/stun/stun_msg.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace stuntest
{

inline std::vector<uint8_t> unhex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

struct MsgDeleter {
    void operator()(ravu_p2p_stun_msg* msg) const { ravu_p2p_stun_msg_destroy(msg); }
};
using MsgPtr = std::unique_ptr<ravu_p2p_stun_msg, MsgDeleter>;

inline uv_buf_t buf_of(const std::vector<uint8_t>& bytes)
{
    return uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data())),
                       static_cast<unsigned>(bytes.size()));
}

// Literals stay valid; a string must outlive the buffer.
inline uv_buf_t text_buf(const char* text)
{
    return uv_buf_init(const_cast<char*>(text), static_cast<unsigned>(strlen(text)));
}

inline uv_buf_t text_buf(const std::string& text)
{
    return uv_buf_init(const_cast<char*>(text.data()), static_cast<unsigned>(text.size()));
}

// Encodes into a buffer of exactly size bytes (so ASan sees any overrun).
inline int encode_exact(ravu_p2p_stun_msg* msg, size_t size, const uv_buf_t* key, std::vector<uint8_t>* out)
{
    std::unique_ptr<uint8_t[]> storage(size != 0 ? new uint8_t[size] : nullptr);
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(storage.get()), static_cast<unsigned>(size));
    const int rc = ravu_p2p_stun_msg_encode(msg, &buf, 0, key);
    if (rc == 0 && out != nullptr) {
        out->assign(storage.get(), storage.get() + buf.len);
    }
    return rc;
}

// The long-term key of RFC 5389: MD5 of "user:realm:password".
inline std::vector<uint8_t> long_term_key(const std::string& user, const std::string& realm,
                                          const std::string& password)
{
    const std::string input = user + ":" + realm + ":" + password;
    ravu_p2p_md5_context ctx;
    ravu_p2p_md5_init(&ctx);
    ravu_p2p_md5_update(&ctx, input.data(), input.size());
    std::vector<uint8_t> key(16);
    ravu_p2p_md5_final(&ctx, key.data());
    return key;
}

// For a test's length: the P2P log quiet and string padding of zero bytes,
// both put back as they were afterwards.
class QuietCodec
{
public:
    QuietCodec() : quiet_(ravu_p2p_log_set_quiet(1)), padding_(stun_set_padding_char(0)) {}
    ~QuietCodec()
    {
        stun_set_padding_char(padding_);
        ravu_p2p_log_set_quiet(quiet_);
    }
    QuietCodec(const QuietCodec&) = delete;
    QuietCodec& operator=(const QuietCodec&) = delete;

private:
    int quiet_;
    int padding_;
};

} // namespace stuntest
