// links: app base platform
// Arbitrary text as device.conf, mac.conf and Channel.conf, through their
// readers. Values stay terminated within their fields, a MAC reaches the
// shell runner only as hex digits and colons, and names hold no line end.
#include "app/config/channel_info.h"
#include "app/config/config_ini.h"
#include "app/config/device_conf.h"
#include "app/config/mac_conf.h"
#include "platform/device_path.h"
#include "platform/shell_runner.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace
{

void write_file(const char* device_path, const uint8_t* data, size_t size)
{
    FILE* f = plat_fopen(device_path, "wb");
    if (f == nullptr) {
        std::abort();
    }
    if (size > 0) {
        std::fwrite(data, 1, size, f);
    }
    std::fclose(f);
}

char s_root[] = "/tmp/ravu-fuzz-config-XXXXXX";

void remove_root()
{
    std::error_code ec;
    std::filesystem::remove_all(s_root, ec);
}

bool set_up_root()
{
    if (mkdtemp(s_root) == nullptr) {
        return false;
    }
    std::atexit(remove_root);
    setenv("DEVICE_ROOT", s_root, 1);
    return plat_mkdirs("/DeviceInfo") == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = set_up_root();
    if (!ready) {
        std::abort();
    }
    write_file(DEVICE_CONF_PATH, data, size);
    write_file(MAC_CONF_PATH, data, size);
    write_file(CHANNEL_CONF_PATH, data, size);

    char value[DEVICE_UUID_SIZE];
    for (const char* key : {"UUID", "AUTHKEY", ""}) {
        std::memset(value, 'z', sizeof(value));
        if (GetProfileString(DEVICE_CONF_PATH, DEVICE_CONF_SECTION, key, value, sizeof(value)) == 0 &&
            std::memchr(value, '\0', sizeof(value)) == nullptr) {
            std::abort();
        }
    }

    plat_shell_reset();
    SetMacAddr();
    for (const PLAT_ARGV& cmd : plat_shell_history()) {
        if (cmd.size() == 5 && cmd[4].find_first_not_of("0123456789abcdefABCDEF:") != std::string::npos) {
            std::abort();
        }
    }

    ChannelInfoInit();
    char name[CHANNEL_NAME_SIZE];
    for (INT_T i = 0; i < CHANNEL_CNT; ++i) {
        ChannelInfoGetName(i, name, sizeof(name));
        if (std::strlen(name) > CHANNEL_NAME_MAX || std::strpbrk(name, "\n") != nullptr) {
            std::abort();
        }
    }
    return 0;
}
