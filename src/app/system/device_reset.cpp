#include "app/system/device_reset.h"

#include "app/controller/controller_loop.h"
#include "app/controller/order_queue.h"
#include "app/media/sdk_status.h"
#include "app/serial/serial_link.h"
#include "base/log/log.h"
#include "platform/device_path.h"
#include "platform/reboot.h"

#include <chrono>
#include <thread>
#include <unistd.h>

namespace
{

constexpr const char* kResetFiles[] = {"/DeviceInfo/ravu/ravu_user.db_bak", "/DeviceInfo/ravu/ravu_user.db",
                                       "/DeviceInfo/RoomInfo.conf"};

} // namespace

VOID_T IPC_APP_Reset_System_CB(INT_T kind)
{
    PR_NOTICE("reset ipc success. please restart the ipc %d", kind);
    IPC_APP_Notify_LED_Sound_Status_CB(IPC_RESET_SUCCESS);
    const UINT_T before = TalkOrdersSent(RESET_ORDER);
    // A reset asked for by the controller runs on the serial thread, which is
    // the one that sends queued orders: it writes the order itself.
    const bool on_serial_thread = ControllerLoopOnThread() != FALSE;
    if (on_serial_thread) {
        if (SendTalkOrder(RESET_ORDER, 0, 0, 0) != OPRT_OK) {
            PR_ERR("reset order could not be sent");
        }
    } else if (SendOrderToQueue(RESET_ORDER, 0, 0, 0) != 0) {
        PR_ERR("reset order could not be queued");
    }
    for (const char* file : kResetFiles) {
        PR_DEBUG("Exec Cmd:unlink %s ", file);
        (void)::unlink(plat_device_path(file).c_str());
    }
    // The controller learns of the reset only if the order leaves before the reboot.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RESET_ORDER_WAIT_MS);
    while (!on_serial_thread && TalkOrdersSent(RESET_ORDER) == before &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!on_serial_thread && TalkOrdersSent(RESET_ORDER) == before) {
        PR_ERR("reset order not sent within %d ms, rebooting anyway", RESET_ORDER_WAIT_MS);
    }
    ::sync();
    plat_reboot();
}

VOID_T IPC_APP_Restart_Process_CB(VOID_T)
{
    PR_NOTICE("sdk internal restart request. please restart the ipc");
    plat_reboot();
}
