// The intercom's own data points: door and gate unlocks, the doorbell row the
// phone may not set, and the channel switch and rename of DP 231.
#include <cJSON.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/config/channel_info.h"
#include "app/controller/app_state.h"
#include "app/controller/intercom_report.h"
#include "app/controller/order_queue.h"
#include "app/dp/dp_handlers.h"
#include "app/dp/dp_report_util.h"
#include "app/media/osd_overlay.h"
#include "base/log/log.h"
#include "base/outside_text/json_int.h"
#include "base/outside_text/log_esc.h"
#include "base/util/json_ptr.h"
#include "device_core/upgrade_state.h"

namespace
{

// Live video held back 1.25 s after a switch (10 ms ticks).
constexpr uint16_t kSwitchHoldTicks = 125;
constexpr HI_U16 kOverlayDisplayTicks = 200;

BYTE_T CurrentDoor()
{
    return RAVU_APP_State()->gCurrentDoor.load();
}

void JsonError()
{
    const char* at = cJSON_GetErrorPtr();
    PR_RAW_ERR("error:%s", log_esc(at != nullptr ? at : "").s);
}

// A door or the gate opens on a boolean true only. Anything else opens
// nothing, and the phone is told what stands (answer).
bool OpensOnlyOnTrue(const QZ_OBJ_DP_S* dp, const char* name, const std::function<void()>& answer)
{
    if (dp->type == PROP_BOOL && dp->value.dp_bool == TRUE) {
        return true;
    }
    PR_RAW_NOTICE("DP %s: not true, nothing opened.", name);
    answer();
    return false;
}

// From the start of a firmware upgrade to the board's restart (or the services
// started again) the controller link is stopped: an opening order would never
// leave. The command is refused with one line, never logged as handled, and
// the phone is told what stands (answer: the door's reported state, or for
// the gate shut).
bool HeldByUpgrade(const char* name, const std::function<void()>& answer)
{
    const UPGRADE_STATE_T st = upgrade_state();
    if (st != UPGRADE_DOWNLOADING && st != UPGRADE_SERVICES_DOWN) {
        return false;
    }
    PR_RAW_WARN("DP %s refused: firmware upgrade under way, nothing opened.", name);
    answer();
    return true;
}

// Switch: only the four channels, as a JSON integer.
void SwitchChannel(const cJSON* root)
{
    PR_RAW_INFO("Change Channel");
    const cJSON* cc = cJSON_GetObjectItemCaseSensitive(root, "cc");
    if (cc == nullptr) {
        JsonError();
        return;
    }
    INT_T cc_value = 0;
    if (!json_int_as<INT_T>(cc, 1, CHANNEL_CNT, &cc_value)) {
        PR_RAW_ERR("error:cc %d", cJSON_IsNumber(cc) ? cc->valueint : -1);
        return;
    }
    const INT_T n = cc_value - 1;
    PR_RAW_INFO("cc: %d", n);
    APP_STATE_S* st = RAVU_APP_State();
    st->DoorOpenWaitTimer = kSwitchHoldTicks;
    SendOrderToQueue(kOrderHangUp, st->gCurrentDoor.load(), 0, 0);
    SendOrderToQueue(kOrderMonitor, static_cast<BYTE_T>(n), 0, 0);
    UploadChannelStatus(n + 1);
    st->gCurrentDoor = static_cast<BYTE_T>(n);
}

// Rename: items 0 to 3 in order; a missing or refused name stops there, the
// names already taken stay in memory, and only all four are reported and saved.
void RenameChannels(const cJSON* root)
{
    PR_RAW_INFO("Rename Channel");
    const cJSON* chs = cJSON_GetObjectItemCaseSensitive(root, "chs");
    if (!cJSON_IsArray(chs)) {
        JsonError();
        return;
    }
    for (INT_T i = 0; i < CHANNEL_CNT; ++i) {
        const cJSON* item = cJSON_GetArrayItem(chs, i);
        const cJSON* n = cJSON_GetObjectItemCaseSensitive(item, "n");
        if (!cJSON_IsString(n) || n->valuestring == nullptr) {
            PR_RAW_ERR("error:chs %d", i);
            return;
        }
        if (ChannelInfoSetName(i, n->valuestring) != OPRT_OK) {
            PR_RAW_ERR("error:chs %d", i);
            return;
        }
    }
    UploadChannelStatus(CurrentDoor() + 1);
    ChannelInfoSave();
}

} // namespace

INT_T ChannelStatusText(INT_T cc, CHAR_T* out, size_t out_size)
{
    CjsonPtr root(cJSON_CreateObject());
    if (!root) {
        return -1;
    }
    cJSON_AddNumberToObject(root.get(), "res", 1);
    cJSON_AddNumberToObject(root.get(), "err", 0);
    cJSON_AddNumberToObject(root.get(), "cc", cc);
    cJSON* chs = cJSON_AddArrayToObject(root.get(), "chs");
    for (INT_T i = 0; chs != nullptr && i < CHANNEL_CNT; ++i) {
        CHAR_T name[CHANNEL_NAME_SIZE] = {};
        ChannelInfoGetName(i, name, sizeof(name));
        cJSON* ch = cJSON_CreateObject();
        cJSON_AddNumberToObject(ch, "id", i + 1);
        cJSON_AddStringToObject(ch, "n", name);
        cJSON_AddItemToArray(chs, ch);
    }
    std::unique_ptr<char, CjsonTextFree> json(cJSON_PrintUnformatted(root.get()));
    if (!json) {
        return -1;
    }
    // The cloud takes the object as the text of a string: quotes (and so the
    // backslashes of the names' own escapes) get a backslash.
    std::string text;
    for (const char* p = json.get(); *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') {
            text.push_back('\\');
        }
        text.push_back(*p);
    }
    if (text.size() + 1 > out_size) {
        return -1;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return static_cast<INT_T>(text.size());
}

VOID_T UploadChannelStatus(INT_T cc)
{
    CHAR_T text[512];
    if (ChannelStatusText(cc, text, sizeof(text)) < 0) {
        PR_ERR("channel status does not fit");
        return;
    }
    AppReportStr(231, text);
    PR_RAW_INFO("%s", text);
}

VOID_T IPC_APP_upload_all_status(VOID_T)
{
    UploadChannelStatus(0);
    ResponedDoorbell(0, 1);
    ResponedDoorbell(1, 1);
    ResponedDoorUnlock(0, FALSE);
    ResponedDoorUnlock(1, FALSE);
}

VOID_T ChangeChannel(const CHAR_T* json_text)
{
    CjsonPtr root(cJSON_Parse(json_text != nullptr ? json_text : ""));
    if (!root) {
        JsonError();
        return;
    }
    const cJSON* cmd = cJSON_GetObjectItemCaseSensitive(root.get(), "cmd");
    if (!cJSON_IsNumber(cmd)) {
        JsonError();
        return;
    }
    if (cmd->valuedouble == 1) {
        SwitchChannel(root.get());
    } else if (cmd->valuedouble == 2) {
        RenameChannels(root.get());
    }
}

VOID_T handle_DP_SWITCH_CHANNEL(const QZ_OBJ_DP_S* dp)
{
    if (dp == nullptr) {
        UploadChannelStatus(CurrentDoor() + 1);
        return;
    }
    if (dp->type != PROP_STR || dp->value.dp_str == nullptr) {
        PR_RAW_ERR("Error!! type invalid %d", dp->type);
        return;
    }
    PR_RAW_NOTICE("DP SWITCH_CHANNEL %s.", log_esc(dp->value.dp_str).s);
    ChangeChannel(dp->value.dp_str);
}

VOID_T handle_DP_DOOR_BELL(const QZ_OBJ_DP_S*)
{
    PR_RAW_ERR("error! door bell can only trigged by IPC side.");
    AppReportStr(136, "-1");
}

VOID_T handle_DP_LOCK(const QZ_OBJ_DP_S* dp)
{
    // 148 tells whether the door in use shows unlocked.
    const auto answer = [] { AppReportBool(148, DoorShownOpen(CurrentDoor())); };
    if (dp == nullptr || !OpensOnlyOnTrue(dp, "handle_DP_LOCK", answer) ||
        HeldByUpgrade("handle_DP_LOCK", answer)) {
        return;
    }
    const BYTE_T door = CurrentDoor();
    SendOrderToQueue(kOrderUnlock, door, 0, 0);
    DoorOpenedByCommand(door);
    AttachUnlockOSD(OSD_SLOT_UNLOCK, OSD_REFRESH_TICKS, kOverlayDisplayTicks);
    AppReportBool(148, TRUE);
    PR_RAW_NOTICE("DP LOCK %d.", dp->value.dp_bool);
}

VOID_T handle_DP_GATE_LOCK(const QZ_OBJ_DP_S* dp)
{
    if (dp == nullptr) {
        return;
    }
    const auto shut = [] { AppReportBool(232, FALSE); };
    if (!OpensOnlyOnTrue(dp, "handle_DP_GATE_LOCK", shut) || HeldByUpgrade("handle_DP_GATE_LOCK", shut)) {
        return;
    }
    AppReportBool(232, TRUE);
    SendOrderToQueue(kOrderGate, CurrentDoor(), 0, 0);
    AttachUnlockOSD(OSD_SLOT_GATE, OSD_REFRESH_TICKS, kOverlayDisplayTicks);
    // The phone shows the gate open for a second.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    AppReportBool(232, FALSE);
    PR_RAW_NOTICE("DP GATE_LOCK %d.", dp->value.dp_value);
}

namespace
{

void DoorUnlock(const QZ_OBJ_DP_S* dp, BYTE_T door, const char* name)
{
    // The door's reported state is the one record: a command that opens
    // nothing repeats it and never changes it.
    const auto kept = [door] { ReportDoorKept(door); };
    if (dp == nullptr || !OpensOnlyOnTrue(dp, name, kept) || HeldByUpgrade(name, kept)) {
        return;
    }
    // Kept as the door's reported state: the station's own report of this
    // opening adds no second one, and the unlock time's end reports it locked.
    DoorOpenedByCommand(door);
    PR_RAW_NOTICE("DP %s %d.", name, dp->value.dp_bool);
    SendOrderToQueue(kOrderUnlock, door, 0, 0);
}

} // namespace

VOID_T handle_DP_DOOR1_UNLOCK(const QZ_OBJ_DP_S* dp)
{
    DoorUnlock(dp, 0, "handle_DP_DOOR1_UNLOCK");
}

VOID_T handle_DP_DOOR2_UNLOCK(const QZ_OBJ_DP_S* dp)
{
    DoorUnlock(dp, 1, "handle_DP_DOOR2_UNLOCK");
}
