// links: app base platform
// Arbitrary text as device.conf, mac.conf and Channel.conf, through their
// readers. Values stay terminated within their fields, a MAC reaches the
// shell runner only as hex digits and colons, and names hold no line end.
// The three names are hard links to one file, so an input is written once;
// a reader that replaces its file (the MAC is learnt again) gets its link
// back before the next input.
#include "app/config/channel_info.h"
#include "app/config/config_ini.h"
#include "app/config/device_conf.h"
#include "app/config/mac_conf.h"
#include "platform/device_path.h"
#include "platform/shell_runner.h"
#include "scratch_dir.h"
#include "small_quarantine.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

struct Files {
    std::string text;                  // the file every input is written to
    std::array<std::string, 2> linked; // the other two names of it
};

Files s_files;

// Each other name is a link to the input file again (a reader may have
// replaced or removed it).
void relink()
{
    struct stat want {
    };
    if (::stat(s_files.text.c_str(), &want) != 0) {
        std::abort();
    }
    for (const std::string& name : s_files.linked) {
        struct stat st {
        };
        if (::stat(name.c_str(), &st) == 0 && st.st_ino == want.st_ino && st.st_dev == want.st_dev) {
            continue;
        }
        ::unlink(name.c_str());
        if (::link(s_files.text.c_str(), name.c_str()) != 0) {
            std::abort();
        }
    }
}

bool set_up_root()
{
    if (fuzzdir::make("ravu-fuzz-config-") == nullptr || plat_mkdirs("/DeviceInfo") != 0) {
        return false;
    }
    s_files.text = plat_device_path(DEVICE_CONF_PATH);
    s_files.linked = {plat_device_path(MAC_CONF_PATH), plat_device_path(CHANNEL_CONF_PATH)};
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = set_up_root();
    if (!ready) {
        std::abort();
    }
    fuzzdir::put_file(s_files.text.c_str(), data, size);
    relink();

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
