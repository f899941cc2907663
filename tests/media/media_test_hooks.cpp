// The application's Wi-Fi hardware, answered "nothing there": the device core
// comes in with the cloud calls.
#include "../../fuzz/wifi_hwl_stubs.h"
