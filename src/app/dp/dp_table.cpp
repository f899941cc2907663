/*
 * Maps data-point ids to their row handlers and dispatches the SDK's command and query records
 * through that table. A command passes each received value to its row's handler, while a query
 * calls the handler with nullptr, so every handler must treat a null dp as a read. Ids with no row
 * are skipped without a report.
 */
#include "app/dp/dp_table.h"

#include <array>

#include "app/dp/dp_handlers.h"
#include "device/dp/smart_frame.h"

namespace
{

// The listing order does not matter, since lookup scans every row. Each id appears once, and ids
// 139 to 143 all share handle_DP_RESERVED.
constexpr std::array<RAVU_DP_INFO_S, DP_TABLE_ROWS> s_dp_table = {{
    {105, handle_DP_SLEEP_MODE},
    {101, handle_DP_LIGHT},
    {103, handle_DP_FLIP},
    {104, handle_DP_WATERMARK},
    {107, handle_DP_WDR},
    {108, handle_DP_NIGHT_MODE},
    {134, handle_DP_ALARM_FUNCTION},
    {106, handle_DP_ALARM_SENSITIVITY},
    {168, handle_DP_ALARM_ZONE_ENABLE},
    {169, handle_DP_ALARM_ZONE_DRAW},
    {110, handle_DP_SD_STATUS_ONLY_GET},
    {109, handle_DP_SD_STORAGE_ONLY_GET},
    {150, handle_DP_SD_RECORD_ENABLE},
    {151, handle_DP_SD_RECORD_MODE},
    {112, handle_DP_SD_UMOUNT},
    {111, handle_DP_SD_FORMAT},
    {117, handle_DP_SD_FORMAT_STATUS_ONLY_GET},
    {119, handle_DP_PTZ_CONTROL},
    {116, handle_DP_PTZ_STOP},
    {132, handle_DP_PTZ_CHECK},
    {161, handle_DP_TRACK_ENABLE},
    {170, handle_DP_HUM_FILTER},
    {175, handle_DP_patrol_mode},
    {174, handle_DP_patrol_switch},
    {176, handle_DP_patrol_tmode},
    {177, handle_DP_patrol_time},
    {179, handle_DP_patrol_state},
    {178, handle_DP_SET_PRESET},
    {136, handle_DP_DOOR_BELL},
    {138, handle_DP_BLUB_SWITCH},
    {139, handle_DP_RESERVED},
    {140, handle_DP_RESERVED},
    {141, handle_DP_RESERVED},
    {142, handle_DP_RESERVED},
    {143, handle_DP_RESERVED},
    {145, handle_DP_ELECTRICITY},
    {146, handle_DP_POWERMODE},
    {147, handle_DP_LOWELECTRIC},
    {148, handle_DP_LOCK},
    {232, handle_DP_GATE_LOCK},
    {231, handle_DP_SWITCH_CHANNEL},
    {241, handle_DP_DOOR1_UNLOCK},
    {242, handle_DP_DOOR2_UNLOCK},
}};

} // namespace

// A linear scan of the rows that returns the first match; an unknown id gives nullptr, which both
// dispatchers skip.
const RAVU_DP_INFO_S* DpTableFind(BYTE_T dp_id)
{
    for (const RAVU_DP_INFO_S& row : s_dp_table) {
        if (row.dp_id == dp_id) {
            return &row;
        }
    }
    return nullptr;
}

const RAVU_DP_INFO_S* DpTableRow(UINT_T i)
{
    // A bounds-checked walk in listing order: for example, i = 42 gives the last row and i = 43
    // gives nullptr.
    return i < s_dp_table.size() ? &s_dp_table[i] : nullptr;
}

VOID_T IPC_APP_handle_dp_cmd_objs(const QZ_RECV_OBJ_DP_S* dp_rev)
{
    if (dp_rev == nullptr) {
        return;
    }
    // The values follow the record's head (a trailing array).
    const QZ_OBJ_DP_S* dps = dp_rev->dps;
    // dps_cnt is taken as the length of the trailing array, and each value goes to its own row's
    // handler in the order received.
    for (UINT_T i = 0; i < dp_rev->dps_cnt; ++i) {
        const RAVU_DP_INFO_S* row = DpTableFind(dps[i].dpid);
        if (row != nullptr) {
            row->handler(&dps[i]);
        }
    }
}

VOID_T IPC_APP_handle_dp_query_objs(const QZ_DP_QUERY_S* dp_query)
{
    if (dp_query == nullptr) {
        return;
    }
    const BYTE_T* ids = dp_query->dpid;
    for (UINT_T i = 0; i < dp_query->cnt; ++i) {
        const RAVU_DP_INFO_S* row = DpTableFind(ids[i]);
        if (row != nullptr) {
            // nullptr marks a query, so the handler reports the current state and changes nothing.
            row->handler(nullptr);
        }
    }
}
