// links: device_core base platform
// Frames from MQTT and the LAN in every version. The harness puts in the right
// CRC (MQTT format B) or signature (format A), so inputs reach the decryption
// and the search for the last "}". The first byte picks channel and version.
#include "base/crypto/crc32.h"
#include "base/crypto/md5.h"
#include "base/mem/mem_pool.h"
#include "device_core/gw_cntl.h"
#include "device_core/payload_codec.h"
#include "wifi_hwl_stubs.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
struct Version {
    const char* ver;
    DP_CMD_TYPE_E cmd;
};
constexpr Version kVersions[] = {
    {"2.1", DP_CMD_MQ}, {"2.2", DP_CMD_MQ}, {"3.1", DP_CMD_LAN}, {"3.2", DP_CMD_LAN}, {"3.3", DP_CMD_LAN},
};
constexpr const char* kKey = "0123456789abcdef";

void fix_signature(std::vector<uint8_t>& f, const Version& v)
{
    const std::string text = "data=" + std::string(f.begin() + 19, f.end()) + "||" +
                             (v.cmd == DP_CMD_MQ ? "pv=" : "lpv=") + v.ver + "||" + kKey;
    UNI_MD5_CTX_S ctx;
    uni_md5_init(&ctx);
    uni_md5_update(&ctx, reinterpret_cast<const BYTE_T*>(text.data()), text.size());
    BYTE_T digest[16];
    uni_md5_final(&ctx, digest);
    for (int i = 0; i < 8; ++i) {
        snprintf(reinterpret_cast<char*>(&f[3 + 2 * i]), 3, "%02x", digest[4 + i]);
    }
    // snprintf wrote a NUL over f[19]; the Base64 text begins there.
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const Version& v = kVersions[data[0] % 5];
    GW_CNTL_S* gw = get_gw_cntl();
    strcpy(v.cmd == DP_CMD_MQ ? gw->gw_if.prtl_ver : gw->gw_if.lan_prtl_ver, v.ver);
    strcpy(gw->gw_actv.local_key, kKey);
    std::vector<uint8_t> f(data + 1, data + size);
    const bool fmt_a = v.ver[2] == '1';
    if (fmt_a && f.size() >= 20) {
        const uint8_t first = f[19];
        fix_signature(f, v);
        f[19] = first;
    } else if (!fmt_a && v.cmd == DP_CMD_MQ && f.size() >= 15) {
        const UINT_T crc = hash_crc32i_total(f.data() + 7, static_cast<USHORT_T>((f.size() - 7) & 0xFFFF));
        f[3] = static_cast<uint8_t>(crc >> 24);
        f[4] = static_cast<uint8_t>(crc >> 16);
        f[5] = static_cast<uint8_t>(crc >> 8);
        f[6] = static_cast<uint8_t>(crc);
    }
    // Exactly sized on the heap: no terminator after the frame.
    std::vector<uint8_t> frame(f);
    CHAR_T* out = nullptr;
    if (parse_data_with_cmd(v.cmd, frame.empty() ? nullptr : frame.data(), static_cast<UINT_T>(frame.size()),
                            &out) == OPRT_OK) {
        if (strlen(out) > frame.size()) {
            abort();
        }
        Free(out);
    }
    return 0;
}
