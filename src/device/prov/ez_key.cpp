// The EZ key setting.
#include "device/prov/ez_key.h"

#include "platform/settings.h"

#include <algorithm>
#include <string>

std::array<BYTE_T, 16> ez_key_get()
{
    const std::string k = plat_setting_text("ez.key", "k5n2v8q1x6w3r9t4", 16, 16, true);
    std::array<BYTE_T, 16> key{};
    // At most 16 bytes of the setting are copied; a shorter text leaves the key's tail zero.
    std::copy_n(k.begin(), std::min<size_t>(k.size(), key.size()), key.begin());
    return key;
}
