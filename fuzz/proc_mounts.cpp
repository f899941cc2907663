// links: app base platform
// Arbitrary text as the mount table: a result among the three states, and a
// device name only from a card line on the recording folder.
#include "app/sd/sd_mounts.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string dev;
    const SD_MOUNT_E r = sd_mounts_find(std::string_view(reinterpret_cast<const char*>(data), size), &dev);
    if (r != SD_MOUNT_NONE && r != SD_MOUNT_OK && r != SD_MOUNT_BAD) {
        std::abort();
    }
    if ((r == SD_MOUNT_NONE) != dev.empty() || (!dev.empty() && dev.rfind("/dev/mmcblk", 0) != 0)) {
        std::abort();
    }
    return 0;
}
