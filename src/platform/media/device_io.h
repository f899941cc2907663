// Opens and ioctls of the chip's driver nodes ("/dev/hi_mipi", "/dev/acodec").
// The path is a device path (resolved through plat_device_path). In the host build
// the driver nodes are served by the media-platform emulator; other paths are
// opened for real under the device root.
#pragma once

#include <sys/select.h>

int DeviceIo_Open(const char* device_path, int flags);
int DeviceIo_Ioctl(int fd, unsigned long request, void* arg);
int DeviceIo_Close(int fd);
// select() over readable descriptors (the encoder channels' handles). In the
// host build an injected failure named "select" makes it fail with EBADF, and a
// time-out first releases the frames the emulator's frame timer owes by then.
int DeviceIo_Select(int nfds, fd_set* readfds, struct timeval* timeout);
