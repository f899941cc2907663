#include "app/config/channel_info.h"

#include "app/config/config_line.h"
#include "base/log/log.h"
#include "base/util/file_atomic.h"
#include "platform/device_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace
{

constexpr const char* kDefaultNames[CHANNEL_CNT] = {"DOOR 1", "DOOR 2", "CCTV 1", "CCTV 2"};

struct ChannelInfo {
    // The cloud's rename and the status reports may run on different threads.
    std::mutex lock;
    CHAR_T ChannelName[CHANNEL_CNT][CHANNEL_NAME_SIZE] = {};
};
ChannelInfo s_channels;

void set_name_locked(INT_T index, const char* name, size_t len)
{
    size_t n = len < CHANNEL_NAME_MAX ? len : CHANNEL_NAME_MAX;
    // Never cut inside a UTF-8 character: the name goes into JSON reports.
    while (n < len && n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) {
        --n;
    }
    std::memcpy(s_channels.ChannelName[index], name, n);
    s_channels.ChannelName[index][n] = '\0';
}

} // namespace

OPERATE_RET ChannelInfoInit(VOID_T)
{
    FILE* f = plat_fopen(CHANNEL_CONF_PATH, "r");
    if (f != nullptr) {
        std::lock_guard<std::mutex> guard(s_channels.lock);
        std::string line;
        for (INT_T i = 0; i < CHANNEL_CNT; ++i) {
            if (!ConfigReadLine(f, &line, CHANNEL_NAME_MAX)) {
                line.clear();
            }
            set_name_locked(i, line.data(), line.size());
        }
        std::fclose(f);
        return OPRT_OK;
    }
    const bool missing = errno == ENOENT;
    {
        std::lock_guard<std::mutex> guard(s_channels.lock);
        for (INT_T i = 0; i < CHANNEL_CNT; ++i) {
            set_name_locked(i, kDefaultNames[i], std::strlen(kDefaultNames[i]));
        }
    }
    if (!missing) {
        // Unreadable but present: keep what is stored, run with the defaults.
        PR_ERR("cannot read %s: %s", CHANNEL_CONF_PATH, std::strerror(errno));
        return OPRT_COM_ERROR;
    }
    return ChannelInfoSave();
}

OPERATE_RET ChannelInfoGetName(INT_T index, CHAR_T* out, size_t out_size)
{
    if (index < 0 || index >= CHANNEL_CNT || out == nullptr || out_size == 0) {
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> guard(s_channels.lock);
    std::snprintf(out, out_size, "%s", s_channels.ChannelName[index]);
    return OPRT_OK;
}

OPERATE_RET ChannelInfoSetName(INT_T index, const CHAR_T* name)
{
    if (index < 0 || index >= CHANNEL_CNT || name == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const size_t len = std::strlen(name);
    if (std::strpbrk(name, "\r\n") != nullptr) {
        PR_ERR("channel %d: a name with a line end is refused", index);
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> guard(s_channels.lock);
    set_name_locked(index, name, len);
    return OPRT_OK;
}

OPERATE_RET ChannelInfoSave(VOID_T)
{
    // Held over the write: two saves at once would share the temporary file, and
    // an older copy of the names could be renamed over a newer one.
    std::lock_guard<std::mutex> guard(s_channels.lock);
    std::string text;
    for (const auto& name : s_channels.ChannelName) {
        text += name;
        text += '\n';
    }
    return WriteFileAtomic(CHANNEL_CONF_PATH, text.data(), text.size());
}
