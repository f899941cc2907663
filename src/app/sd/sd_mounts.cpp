/*
 * Finds the SD card's line in mount-table text. sd_mounts_find splits each line into its first
 * four blank-separated fields with fields_of. It keeps only a /dev/mmcblk device mounted on
 * SD_MOUNT_PATH and judges it by type and options through has_option. The first matching line
 * decides the result.
 */
#include "app/sd/sd_mounts.h"

#include <array>

namespace
{

// Splits a line into its first n blank-separated fields; false when shorter.
template <size_t N> bool fields_of(std::string_view line, std::array<std::string_view, N>* f)
{
    size_t i = 0;
    for (size_t k = 0; k < N; ++k) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        // An empty field means the line has fewer than N fields.
        if (start == i) {
            return false;
        }
        (*f)[k] = line.substr(start, i - start);
    }
    return true;
}

bool has_option(std::string_view opts, std::string_view want)
{
    while (!opts.empty()) {
        const size_t comma = opts.find(',');
        // Options match whole, so "rw,relatime" holds no "ro" while "ro,relatime" does.
        if (opts.substr(0, comma) == want) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        opts.remove_prefix(comma + 1);
    }
    return false;
}

} // namespace

SD_MOUNT_E sd_mounts_find(std::string_view mounts, std::string* device)
{
    while (!mounts.empty()) {
        const size_t eol = mounts.find('\n');
        const std::string_view line = mounts.substr(0, eol);
        mounts = eol == std::string_view::npos ? std::string_view() : mounts.substr(eol + 1);

        std::array<std::string_view, 4> f{};
        // Lines with fewer than four fields are skipped.
        if (!fields_of(line, &f) || f[1] != SD_MOUNT_PATH || f[0].substr(0, 11) != "/dev/mmcblk") {
            continue;
        }
        if (device != nullptr) {
            *device = std::string(f[0]);
        }
        if (f[2] != "vfat" || has_option(f[3], "ro")) {
            return SD_MOUNT_BAD;
        }
        return SD_MOUNT_OK;
    }
    return SD_MOUNT_NONE;
}
