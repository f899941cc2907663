// links: p2p
// The TCP relay stream cut into frames: the fuzzer picks the bytes and where
// the reads end. Input: pieces of one length byte and that many bytes. Every
// frame cut is decoded as a data frame; nothing may be written past the
// 4096-byte buffer however long the frames claim to be.
#include "p2p/p2p_log.h"
#include "p2p/relay/relay_handshake.h"
#include "p2p/relay/relay_tcp_reasm.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int quiet = ravu_p2p_log_set_quiet(1);
    (void)quiet;
    auto r = std::make_unique<relay_tcp_reasm>();
    r->fill = 0;
    size_t at = 0;
    while (at < size) {
        const size_t len = std::min<size_t>(data[at], size - at - 1);
        // Each read in a buffer of its own size, as the socket's read area.
        std::vector<uint8_t> piece(data + at + 1, data + at + 1 + len);
        at += 1 + len;
        size_t used = 0;
        while (used < piece.size()) {
            used += relay_tcp_reasm_push(r.get(), piece.data() + used,
                                         static_cast<uint32_t>(piece.size() - used));
            const uint8_t* frame = nullptr;
            uint32_t frame_size = 0;
            int got = 0;
            while ((got = relay_tcp_reasm_next(r.get(), &frame, &frame_size)) == 1) {
                uint32_t value_len = 0;
                relay_session_decode_tcp_in_kcp(nullptr, frame, frame_size, &value_len);
                relay_tcp_reasm_pop(r.get(), frame_size);
            }
            if (got < 0 || r->fill == RELAY_TCP_REASM_SIZE) {
                return 0; // the socket fails here
            }
        }
    }
    return 0;
}
