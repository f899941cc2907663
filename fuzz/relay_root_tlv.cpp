// links: p2p
// Every frame from a relay server goes through one of the two root-TLV
// decoders: whatever the bytes, they must decode or refuse without reading
// past the frame or writing past the attribute table.
#include "p2p/p2p_log.h"
#include "p2p/relay/root_tlv.h"

#include <mbedtls/md.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int quiet = ravu_p2p_log_set_quiet(1);
    (void)quiet;
    static const uint8_t key[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                    '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    // An exact-size copy, so reading one byte past the frame is caught.
    std::vector<uint8_t> bytes(data, data + size);
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    mbedtls_md_setup(&md, info, 1);
    for (int signed_frame = 0; signed_frame < 2; ++signed_frame) {
        root_tlv_t* tlv = root_tlv_create(ROOT_TLV_TYPE_HANDSHAKE, &md, info, key, sizeof(key));
        const int ret = signed_frame != 0
                            ? root_tlv_decode(tlv, bytes.data(), static_cast<uint32_t>(size))
                            : root_tlv_decode_kcp(tlv, bytes.data(), static_cast<uint32_t>(size));
        if (ret == 0) {
            // Every decoded value lies inside the frame.
            for (int i = 0; i < tlv->attr_count; ++i) {
                const auto* v = static_cast<const uint8_t*>(tlv->attrs[i].value);
                volatile uint8_t sink = 0;
                for (uint16_t j = 0; j < tlv->attrs[i].length; ++j) {
                    sink = static_cast<uint8_t>(sink ^ v[j]);
                }
                (void)sink;
            }
        }
        root_tlv_destroy(tlv);
    }
    mbedtls_md_free(&md);
    return 0;
}
