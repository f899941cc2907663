// The online log service: frozen log-sequence texts to the cloud over MQTT
// (kept in small files while it cannot be reached), the hourly run-state
// record, the system-environment property, the cloud's temporary log orders
// of protocol 55 and the log-file upload. log_serv_init, gw_upload_log and
// log_serv_handle_mqtt_req are declared in cloud_jobs.h.
#pragma once

#include "base/queue/msg_queue.h"
#include "base/types.h"
#include "device/jobs/cloud_jobs.h"
#include "device_core/log_seq.h"

// Posts a copy of text to the log-sequence upload (-2 without text).
OPERATE_RET log_serv_upload_custom_seq_log(const CHAR_T* text);
// Publish the whole text on the realtime or runstat topic: -2 empty text,
// -1 no topic yet, -916 MQTT offline.
OPERATE_RET log_serv_upload_custom_realtime_log(const CHAR_T* text);
OPERATE_RET log_serv_upload_custom_runstat_log(const CHAR_T* text);

// Error callbacks for log sequences: upload on every 5th (general) or 10th
// (MQTT) repeat, counting from 0; the provisioning one stores the text of the
// sequences "ap_cfg" and "smt_cfg" in "net_cfg_log".
VOID_T log_serv_handle_err_log_seq_cb(LOG_SEQ_S* ls, TIME_T timestamp, BYTE_T err_repeat);
VOID_T log_serv_handle_netcfg_err_log_seq_cb(LOG_SEQ_S* ls, TIME_T timestamp, BYTE_T err_repeat);

// The stored provisioning record, with its terminator, into out.
OPERATE_RET get_net_cfg_log_seq(CHAR_T* out, UINT_T out_len);

// Each byte a random number modulo range (255 when range is 0), drawn from
// the secure random source.
VOID_T ravu_hal_get_random_data(BYTE_T* buf, UINT_T len, BYTE_T range);
// Four such bytes, little-endian.
UINT_T ravu_hal_random(VOID_T);

// log_seq_path is a device path (a prefix ending in "/").

// Undoes log_serv_init (timers, message id, outputs), for tests and shut-down.
VOID_T log_serv_uninit(VOID_T);
