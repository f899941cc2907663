// Every absolute device path ("/DeviceInfo/...", "/etc/...", "/dev/ttyAMA1", the
// SD mount) is resolved here. In the host build it lies under the folder named by
// DEVICE_ROOT (unset: "./device-root"), so a host run or a test keeps its files to
// itself and never touches the host's own /etc or /dev. On the device it stands as is.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// Host path of a device path. A relative path is returned unchanged.
std::string plat_device_path(std::string_view device_path);

// C-style form: writes the host path into out; 0, or -2 when it does not fit.
int plat_device_path_c(const char* device_path, char* out, size_t out_size);

// The device root in use (host build), without a trailing '/'.
std::string plat_device_root();
// Host: makes DEVICE_ROOT absolute and changes directory into it, so the
// device's relative paths stay inside it. Call before any thread starts.
// 0, or -1 when the folder is missing. The device build does nothing.
int plat_enter_device_root();

FILE* plat_fopen(const char* device_path, const char* mode);
int plat_open(const char* device_path, int flags, int mode = 0600);

// Creates the directory of a device path and its parents; 0 or -1.
int plat_mkdirs(const char* device_path);
