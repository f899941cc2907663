// links: p2p
// Every STUN packet from the network goes through the check and the decoder;
// whatever the bytes, they must refuse or decode without reading outside the
// packet, and a decoded message must dump and encode again within its buffer.
#include "p2p/p2p_log.h"
#include "p2p/stun/stun_msg.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int quiet = ravu_p2p_log_set_quiet(1);
    (void)quiet;
    // An exact-size copy, so reading one byte past the packet is caught.
    std::vector<char> bytes(data, data + size);
    const uv_buf_t packet = uv_buf_init(bytes.data(), static_cast<unsigned>(bytes.size()));
    ravu_p2p_stun_msg_check(&packet, RAVU_P2P_STUN_IS_DATAGRAM);
    ravu_p2p_stun_msg* msg = nullptr;
    ravu_p2p_stun_msg* err = nullptr;
    size_t parsed = 0;
    ravu_p2p_stun_msg_decode(&packet, 0, &msg, &parsed, &err);
    for (ravu_p2p_stun_msg* m : {msg, err}) {
        if (m == nullptr) {
            continue;
        }
        char text[512];
        ravu_p2p_stun_msg_dump(m, text, sizeof(text), nullptr);
        std::vector<char> out(size + 64);
        uv_buf_t buf = uv_buf_init(out.data(), static_cast<unsigned>(out.size()));
        const char key[] = "k";
        const uv_buf_t k = uv_buf_init(const_cast<char*>(key), 1);
        ravu_p2p_stun_msg_encode(m, &buf, 0, &k);
        ravu_p2p_stun_msg_destroy(ravu_p2p_stun_msg_clone(m));
        ravu_p2p_stun_msg_destroy(m);
    }
    return 0;
}
