// A folder of its own under /tmp for one test, removed with everything in it.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace ravu_test
{

// Where folders of tests whose code syncs its files (the store, card
// recordings) go: the memory file system when it is writable and has room,
// else /tmp. A sync costs microseconds there instead of a disk's
// milliseconds; what the tests check of syncs goes through the file-I/O seam
// and its power-cut model, never through the disk.
inline std::string fast_temp_base()
{
    constexpr unsigned long long kRoom = 1ULL << 30;
    struct statvfs fs {
    };
    if (access("/dev/shm", W_OK | X_OK) == 0 && statvfs("/dev/shm", &fs) == 0 &&
        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize >= kRoom) {
        return "/dev/shm";
    }
    return "/tmp";
}

class TempDir
{
public:
    // prefix names the folder, e.g. "/tmp/ravu_cloud_" (six random letters follow).
    explicit TempDir(const std::string& prefix)
    {
        std::string tmpl = prefix + "XXXXXX";
        path_ = mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            nftw(
                path_.c_str(),
                [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace ravu_test
