// What the layers above the cloud library provide, as the cloud tests define
// it: the application's Wi-Fi hardware (nothing there; the device core is
// linked for its control block) and the media library's video count.
#include "../../fuzz/wifi_hwl_stubs.h"
