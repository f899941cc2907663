#include "rtc/packers/packer_state.h"

#include "base/log/log.h"
#include "rtc/rtp/wire_bytes.h"

namespace
{

RavuPackerCounters s_counters{};

} // namespace

RavuPackerCounters& ravu_packer_counters()
{
    return s_counters;
}

bool ravu_packer_client_ok(int client)
{
    if (client < 0 || client >= RAVU_PACK_MAX_CLIENTS) {
        PR_ERR("input param error client[%d]", client);
        return false;
    }
    return true;
}

void ravu_packer_write_header(uint8_t* out, bool marker, int pt, uint16_t seq, uint32_t ts, uint32_t ssrc)
{
    out[0] = static_cast<uint8_t>((out[0] | 0x80) & ~0x40);
    out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt & 0x7F));
    ravu_rtc_put_be16(out + 2, seq);
    ravu_rtc_put_be32(out + 4, ts);
    ravu_rtc_put_be32(out + 8, ssrc);
}
