// The application's data-point table: 43 rows, first match wins. Commands run
// each value's handler; queries run the handler with no value, and a query
// never changes a setting, sends an order or shows an overlay.
#pragma once

#include "base/types.h"
#include "device/dp/dp_report.h"

struct QZ_RECV_OBJ_DP_S;
struct QZ_DP_QUERY_S;

// A row's handler; dp NULL: a query.
typedef VOID_T (*DP_HANDLER_FN)(const QZ_OBJ_DP_S* dp);

typedef struct {
    BYTE_T dp_id;
    DP_HANDLER_FN handler;
} RAVU_DP_INFO_S;

#define DP_TABLE_ROWS 43

// The row of dp_id, or NULL.
const RAVU_DP_INFO_S* DpTableFind(BYTE_T dp_id);
// Row i (0 to 42), or NULL.
const RAVU_DP_INFO_S* DpTableRow(UINT_T i);

// The SDK's command and query callbacks. Neither keeps a pointer into the record.
VOID_T IPC_APP_handle_dp_cmd_objs(const QZ_RECV_OBJ_DP_S* dp_rev);
VOID_T IPC_APP_handle_dp_query_objs(const QZ_DP_QUERY_S* dp_query);
