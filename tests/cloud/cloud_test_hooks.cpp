// What the layers above the cloud library provide, as the cloud tests define
// it: the application's Wi-Fi hardware (nothing there; the device core is
// linked for its control block) and the media library's video count.
#include "../../fuzz/wifi_hwl_stubs.h"
#include "cloud/cloud_hooks.h"

#include <atomic>

// The tests set the count the skill text reports.
std::atomic<INT_T> g_test_video_num{2};

INT_T ravu_ipc_ring_buffer_get_video_num_skill(VOID_T)
{
    return g_test_video_num.load();
}
