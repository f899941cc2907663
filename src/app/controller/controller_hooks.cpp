/*
 * Keeps the one registered hook record under a mutex. Each CtrlHook call copies the record under
 * the lock and then calls the entry outside it, so a slow hook never blocks registration or other
 * calls. An unset entry logs through NotWired and then returns OPRT_COM_ERROR or nothing. The
 * calls fix the arguments the controller never varies: a null device, a count of one, a normal
 * doorbell with JPEG content.
 */
#include "app/controller/controller_hooks.h"

#include <mutex>

#include "base/log/log.h"

namespace
{

struct HookCtl {
    std::mutex lock;
    CONTROLLER_HOOKS_S hooks{};
};
HookCtl s_hooks;

// The copy is taken by value, so a SetControllerHooks during a call cannot change the entry being
// called.
CONTROLLER_HOOKS_S Current()
{
    std::lock_guard<std::mutex> lk(s_hooks.lock);
    return s_hooks.hooks;
}

void NotWired(const char* entry)
{
    // This logs on every call of an unset entry, not only the first.
    PR_WARN("%s not wired", entry);
}

} // namespace

VOID_T SetControllerHooks(const CONTROLLER_HOOKS_S* hooks)
{
    std::lock_guard<std::mutex> lk(s_hooks.lock);
    // For NULL, a value-initialised record leaves every entry null.
    s_hooks.hooks = hooks != nullptr ? *hooks : CONTROLLER_HOOKS_S{};
}

OPERATE_RET CtrlHookDpReport(BYTE_T dp_id, DP_PROP_TP_E type, VOID_T* value)
{
    const CONTROLLER_HOOKS_S h = Current();
    if (h.dp_report == nullptr) {
        NotWired("data-point report");
        return OPRT_COM_ERROR;
    }
    return h.dp_report(nullptr, dp_id, type, value, 1);
}

OPERATE_RET CtrlHookNotifyDoorBell(const CHAR_T* picture, UINT_T size)
{
    const CONTROLLER_HOOKS_S h = Current();
    if (h.notify_door_bell == nullptr) {
        NotWired("doorbell notification");
        return OPRT_COM_ERROR;
    }
    return h.notify_door_bell(DOORBELL_NORMAL, picture, size, NOTIFICATION_CONTENT_JPEG);
}

VOID_T CtrlHookResetSystem(INT_T kind)
{
    const CONTROLLER_HOOKS_S h = Current();
    if (h.reset_system == nullptr) {
        NotWired("factory reset");
        return;
    }
    h.reset_system(kind);
}

VOID_T CtrlHookAudioSwitch(INT_T on)
{
    const CONTROLLER_HOOKS_S h = Current();
    if (h.audio_switch == nullptr) {
        NotWired("audio path switch");
        return;
    }
    h.audio_switch(on);
}

VOID_T CtrlHookWifiStart(BYTE_T wifi_mode)
{
    const CONTROLLER_HOOKS_S h = Current();
    if (h.wifi_start == nullptr) {
        NotWired("Wi-Fi start");
        return;
    }
    h.wifi_start(wifi_mode);
}

OPERATE_RET CtrlHookSdSetWriteMode(INT_T mode)
{
    const CONTROLLER_HOOKS_S h = Current();
    if (h.sd_set_write_mode == nullptr) {
        NotWired("SD write mode");
        return OPRT_COM_ERROR;
    }
    return h.sd_set_write_mode(mode);
}

VOID_T CtrlHookSdFormatStart(VOID_T)
{
    const CONTROLLER_HOOKS_S h = Current();
    if (h.sd_format_start == nullptr) {
        NotWired("SD format");
        return;
    }
    h.sd_format_start();
}
