// What the online log service's files share: the one control block.
#pragma once

#include "base/queue/msg_queue.h"
#include "base/types.h"
#include "device/jobs/log_seq_store.h"

#include <atomic>
#include <mutex>
#include <string>

struct LOG_SERV_CTX {
    bool is_init = false;
    std::mutex topic_mutex; // the topics are made on first use, on any thread
    std::string realtime_topic;
    std::string logseq_topic;
    std::string runstat_topic;
    // The log orders arrive on the MQTT channel's thread, their ends on "cmmod".
    std::atomic<INT_T> default_log_level{-1};
    std::atomic<INT_T> new_log_level{-1};
    TM_MSG_S* tmm_local_log_timeout = nullptr;
    TM_MSG_S* tmm_lan_log_timeout = nullptr;
    TM_MSG_S* tmm_mqtt_rlog_timeout = nullptr;
    TM_MSG_S* tmm_runstat_log = nullptr;
    TM_MSG_S* tmm_upload_property = nullptr;
    std::string sys_env;
    std::string log_seq_path;
    MSG_ID mid_handle_log_seq = 0;
    TM_MSG_S* tmm_sync_log_seq = nullptr;
    LOG_SEQ_STAT_S stat = {};
    std::mutex upload_mutex; // serialises log-sequence uploads
    INT_T property_step = 1;
};

LOG_SERV_CTX& log_serv_ctx();

namespace logserv
{

// The topic of kind ("realtime", "log_seq", "runstat") with the device id;
// empty while the device has none.
std::string topic(std::string* slot, const char* kind);
// 1 while the main MQTT channel is up.
bool mqtt_online();

// Protocol 55's timer messages and outputs.
OPERATE_RET rt_init();
VOID_T rt_uninit();

} // namespace logserv
