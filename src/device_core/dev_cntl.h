// The device list: one node per device the gateway speaks for, with the data
// points of its bound schema, in a list and a map under gw_cntl.dev_mutex.
// A node is unbound by marking it; the timer message tmm_dev_delete frees it
// at least 1.5 s after the last get_dev_cntl, so a pointer from a lookup must
// not be kept longer than that.
#pragma once

#include "base/queue/msg_queue.h"
#include "device_core/dc_errno.h"
#include "device_core/dp_desc.h"
#include "device_core/gw_records.h"

#define DEV_DP_OBJ_LMT 254  // data-point objects in one schema
#define DEV_DP_OBJ_LEN 1023 // characters of one data-point object
#define DEV_DELETE_DELAY_MS 1500
#define DEV_UNBIND_DELETE_MS 2000

typedef struct {
    BOOL_T attach_dp_if; // the schema is bound
    BOOL_T preprocess;   // the schema carries "passive"
    BYTE_T stat;
    BYTE_T dosm;
    TIME_T last_ol_time;
    TIME_T hb_timeout_time;
    TIME_T hb_send_time;
    BYTE_T retry_send_times;
    BYTE_T max_resend_times;
    USHORT_T grp;
    USHORT_T scene;
} DEV_ACTV_ATTR_S;

typedef struct DEV_CNTL_N_S {
    struct DEV_CNTL_N_S* next;
    DEV_DESC_IF_S dev_if;
    DEV_ACTV_ATTR_S attr;
    BYTE_T retry_bind_times;
    BYTE_T retry_sync_times;
    BYTE_T dev_delete; // 1 once unbound
    BYTE_T dp_num;
    DP_CNTL_S* dp; // dp_num records allocated with the node
} DEV_CNTL_N_S;

// attach 1: bind with the schema stored under the description's schema_id.
OPERATE_RET gw_lc_bind_device_pk(const DEV_DESC_IF_S* dev_if, BOOL_T attach);
// Binds with a schema text: a concatenation of JSON objects, one per data point.
OPERATE_RET gw_lc_bind_device(const DEV_DESC_IF_S* dev_if, const CHAR_T* schema);
// The device binds itself from gw_if (with its stored schema unless registered only).
OPERATE_RET gw_single_dev_bind(VOID_T);
OPERATE_RET gw_lc_unbind_device(const CHAR_T* id);

// Restarts tmm_dev_delete at 1500 ms, then looks up under the lock; NULL for
// an unknown or unbound device.
DEV_CNTL_N_S* get_dev_cntl(const CHAR_T* id);
DEV_CNTL_N_S* get_dev_cntl_unlock(const CHAR_T* id);
// id NULL: the device's own id.
DP_CNTL_S* get_dev_dp_cntl(const CHAR_T* id, BYTE_T dpid);
// NULL for an unregistered device, else the node of gw_if.id.
DEV_CNTL_N_S* get_gw_dev_cntl(VOID_T);

// Callback of tmm_dev_delete: frees every node marked as unbound.
VOID_T gw_dev_delete_tm_cb(TM_MSG_S* tmm);
// Frees every node, bound or not (end of the control block).
VOID_T gw_dev_list_free(VOID_T);

// Local DEV_TYPE_T <-> the cloud's device-type numbers; 0 for unknown.
INT_T get_cloud_dev_tpye(DEV_TYPE_T local);
DEV_TYPE_T get_local_dev_tpye(INT_T cloud);
