// Bytes a test makes the same way every time in one build (a reference run
// that several CTest entries of one test need), kept once beside the test
// binary: the first entry makes them under a lock while the others wait,
// then read them. The stored key holds the binary's identity (a new link
// gives a new one) and the caller's inputs; on a mismatch they are made anew.
#pragma once

#include "common/file_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace ravu_test
{

// Size and modification time of a file, "" when it is missing: part of a key.
inline std::string file_identity(const std::string& path)
{
    struct stat st {
    };
    if (::stat(path.c_str(), &st) != 0) {
        return "";
    }
    return path + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// One lock file held for the life of the object.
class FileLock
{
public:
    explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_EX);
        }
    }
    ~FileLock()
    {
        if (fd_ >= 0) {
            ::close(fd_); // releases the lock
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// The bytes cached as `name` for `inputs`, or those `make` returns; `make`
// reports whether they are good to keep (a failed reference is never kept).
template <typename Make>
std::string build_cached(const std::string& name, const std::string& inputs, Make make)
{
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    const std::string dir = exe.parent_path().string() + "/test-cache";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string file = dir + "/" + name;
    const std::string key = file_identity(exe.string()) + "|" + inputs + "\n";
    FileLock lock(file + ".lock");
    // The key, the length of the bytes on a line, the bytes: a file cut short
    // (a full disk) is made again.
    const std::string held = read_file(file);
    const size_t eol = held.find('\n', key.size());
    if (held.compare(0, key.size(), key) == 0 && eol != std::string::npos &&
        held.size() - eol - 1 == std::strtoull(held.c_str() + key.size(), nullptr, 10)) {
        return held.substr(eol + 1);
    }
    std::string bytes;
    if (make(bytes)) {
        const std::string tmp = file + ".new";
        write_file(tmp, key + std::to_string(bytes.size()) + "\n" + bytes);
        std::rename(tmp.c_str(), file.c_str());
    }
    return bytes;
}

} // namespace ravu_test
