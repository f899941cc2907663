// Where the folders of tests whose code syncs its files (the store, card
// recordings) go.
#pragma once

#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

namespace ravu_test
{

// The memory file system when it is writable and has room, else /tmp. A sync
// costs microseconds there instead of a disk's milliseconds; what the tests
// check of syncs goes through the file-I/O seam and its power-cut model,
// never through the disk.
inline std::string fast_temp_base()
{
    constexpr unsigned long long kRoom = 1ULL << 30;
    struct statvfs st {
    };
    if (access("/dev/shm", W_OK | X_OK) == 0 && statvfs("/dev/shm", &st) == 0 &&
        static_cast<unsigned long long>(st.f_bavail) * st.f_frsize >= kRoom) {
        return "/dev/shm";
    }
    return "/tmp";
}

} // namespace ravu_test
