// links: device_core base platform
// Stored device records: any text must decode into its layout or be refused,
// never writing past a field (the first byte picks the layout).
#include "device_core/ws_db.h"
#include "wifi_hwl_stubs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
union AnyRecord {
    GW_BASE_IF_S bi;
    GW_WORK_STAT_MAG_S wsm;
    GW_DESC_IF_S di;
    GW_ACTV_IF_S ai;
    DEV_DESC_IF_S ddi;
};

// Every text field still ends inside its buffer.
template <size_t N> void check_text(const CHAR_T (&field)[N])
{
    if (memchr(field, '\0', N) == nullptr) {
        abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    static const char* const kKeys[] = {"gw_bi", "gw_wsm", "gw_di", "gw_ai", "ddi"};
    const char* key = kKeys[data[0] % 5];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    AnyRecord rec;
    memset(&rec, 0, sizeof(rec));
    wd_record_decode(key, text.c_str(), &rec);
    switch (data[0] % 5) {
    case 1:
        check_text(rec.wsm.ssid);
        check_text(rec.wsm.passwd);
        check_text(rec.wsm.token);
        break;
    case 3:
        check_text(rec.ai.local_key);
        check_text(rec.ai.summer_time_zone);
        break;
    default:
        check_text(rec.bi.uuid);
        break;
    }
    return 0;
}
