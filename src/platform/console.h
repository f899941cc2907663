// Making a serial port the system console (kernel messages go to it). On the
// device the port is opened read-only and made the console; on the host the
// request is only recorded, since taking the console of a build machine (or a
// test's pseudo-terminal) would steal the host's messages.
#pragma once

#include <string>
#include <vector>

// 0 when the port opened (device: and became the console), else -1. The host
// build answers 0 when the device path exists under the device root.
int plat_console_redirect(const char* device_path);
