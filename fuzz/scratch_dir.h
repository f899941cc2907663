// A scratch folder of a fuzz target's own (the name prefix and six letters),
// made once and removed with everything in it when the process exits, so no
// run leaves folders behind. It is made in memory (/dev/shm) where there is
// one: the stores' fsync per input then costs nothing. With as_device_root it
// is also DEVICE_ROOT. NULL when it cannot be made.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace fuzzdir
{

inline const char* make(const char* prefix, bool as_device_root = true)
{
    static std::string made;
    if (!made.empty()) {
        return made.c_str();
    }
    std::error_code ec;
    const char* base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm/" : "/tmp/";
    std::string tmpl = base + std::string(prefix) + "XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        return nullptr;
    }
    made = tmpl;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    if (as_device_root) {
        setenv("DEVICE_ROOT", made.c_str(), 1);
    }
    return made.c_str();
}

// Writes a whole file (host path) with plain calls: no stdio buffer per
// input. A scratch file that cannot be written ends the run.
inline void put_file(const char* path, const void* data, size_t size)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::abort();
    }
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0) {
            std::abort();
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    ::close(fd);
}

} // namespace fuzzdir
