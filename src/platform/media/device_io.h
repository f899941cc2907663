// Opens and ioctls of the chip's driver nodes ("/dev/hi_mipi", "/dev/acodec").
// The path is a device path (resolved through plat_device_path). In the host build
// the driver nodes are served by the media-platform emulator; other paths are
// opened for real under the device root.
#pragma once

int DeviceIo_Open(const char* device_path, int flags);
int DeviceIo_Ioctl(int fd, unsigned long request, void* arg);
int DeviceIo_Close(int fd);
