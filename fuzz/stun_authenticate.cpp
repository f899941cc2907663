// links: p2p
// MESSAGE-INTEGRITY checks run on received packets: a key (first byte its
// length, then the key) and a packet; decoding and both checks must never read
// outside the packet.
#include "p2p/p2p_log.h"
#include "p2p/stun/stun_auth.h"
#include "p2p/stun/stun_msg.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int quiet = ravu_p2p_log_set_quiet(1);
    (void)quiet;
    if (size < 1) {
        return 0;
    }
    const size_t key_len = data[0] % 65;
    if (size < 1 + key_len) {
        return 0;
    }
    const std::vector<uint8_t> key(data + 1, data + 1 + key_len);
    std::vector<char> bytes(data + 1 + key_len, data + size);
    const uv_buf_t packet = uv_buf_init(bytes.data(), static_cast<unsigned>(bytes.size()));
    ravu_p2p_stun_msg* msg = nullptr;
    if (ravu_p2p_stun_msg_decode(&packet, RAVU_P2P_STUN_CHECK_PACKET, &msg, nullptr, nullptr) != 0) {
        return 0;
    }
    ravu_p2p_stun_auth_valid_for_msg(msg);
    const auto* user = reinterpret_cast<const ravu_p2p_stun_string_attr*>(
        ravu_p2p_stun_msg_find_attr(msg, RAVU_P2P_STUN_ATTR_USERNAME, 0));
    const char* name = user != nullptr && user->value.base != nullptr ? user->value.base : "";
    ravu_p2p_stun_authenticate_request(&packet, msg, name, key.data(), static_cast<uint32_t>(key.size()));
    ravu_p2p_stun_authenticate_response(&packet, msg, key.data(), static_cast<uint32_t>(key.size()));
    ravu_p2p_stun_msg_destroy(msg);
    return 0;
}
