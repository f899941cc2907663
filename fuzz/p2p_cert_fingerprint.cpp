// links: p2p
// The peer's DTLS certificate comes from the network; its fingerprint must be
// computed, or refused, without crashing whatever the bytes are.
#include "p2p/p2p_log.h"
#include "p2p/util/dtls_cert.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int quiet = ravu_p2p_log_set_quiet(1);
    (void)quiet;
    std::vector<char> cert(data, data + size);
    cert.push_back('\0'); // PEM input is passed with its terminator
    char out[1024];
    ravu_p2p_misc_calculate_cert_fingerprint("sha-256", cert.data(), static_cast<uint32_t>(cert.size()), out,
                                             sizeof(out));
    ravu_p2p_misc_calculate_cert_fingerprint("sha-1", cert.data(), static_cast<uint32_t>(size), out, 48);
    return 0;
}
