// links: p2p
// The server's handshake bodies after the frame checks: the harness signs and
// encrypts the fuzzed bytes with a fixed credential, so the decryption,
// padding, JSON and signature paths all see fuzzer-chosen text. Input: one
// byte of step (low 2 bits) and padding mode (bit 7: valid PKCS#7, else
// zeros), then the plaintext.
#include "p2p/p2p_log.h"
#include "p2p/relay/relay_handshake.h"
#include "relay_sealed_frame.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int quiet = ravu_p2p_log_set_quiet(1);
    (void)quiet;
    if (size < 1 || size > 1500) {
        return 0;
    }
    static const char credential[] = "fuzz-relay-credential";
    relay_handshake_ctx ctx{};
    relay_handshake_keys_init(&ctx, credential);
    relay_handshake_start(&ctx, 0, "device-1", "client-1", "sess", "user");

    const auto step = static_cast<uint16_t>(data[0] & 3);
    const std::vector<uint8_t> frame =
        relayfuzz::sealed_frame(&ctx, step, data + 1, size - 1, (data[0] & 0x80) != 0);
    const auto pos = static_cast<uint32_t>(frame.size());
    if (!frame.empty()) {
        // Twice: the second time the seen flags answer.
        relay_session_handshake_handle_msg(&ctx, frame.data(), pos);
        relay_session_handshake_handle_msg(&ctx, frame.data(), pos);
        if (!ctx.server_signature.empty()) {
            std::vector<uint8_t> ack(RELAY_HS_BUFFER_SIZE, 0);
            uint32_t ack_pos = 0;
            relay_session_handshake_encode_ack(&ctx, ack.data(), &ack_pos);
        }
    }
    relay_handshake_release_texts(&ctx);
    relay_handshake_keys_free(&ctx);
    return 0;
}
