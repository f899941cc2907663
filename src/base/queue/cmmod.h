// The shared message module "cmmod": one thread on which the cloud, device and
// media services run their posted and timer messages, one at a time. Data posted
// with cmmod_post_msg / cmmod_post_instancy_msg is not copied and stays the
// poster's until the handler ran; cmmod_post_msg_malloc posts a Malloc copy that
// the handler must Free (use it for stack or short-lived data).
#pragma once

#include "base/queue/module.h"

OPERATE_RET cmmod_init(VOID_T);
OPERATE_RET cmmod_get_free_msgid(MSG_ID* msgid);
OPERATE_RET cmmod_reg_msgcb(MSG_ID msgid, MSG_CALLBACK msg_cb);
OPERATE_RET cmmod_unreg_msgcb(MSG_ID msgid);
// A service's teardown silences all its handlers (message and timer-message
// ids alike) before it releases any of them: see SilenceMsgCbs.
OPERATE_RET cmmod_silence_msgcbs(const MSG_ID* msgids, UINT_T num);
OPERATE_RET cmmod_post_msg(MSG_ID msgid, P_MSG_DATA data, MSG_DATA_LEN len);
OPERATE_RET cmmod_post_msg_malloc(MSG_ID msgid, const void* data, MSG_DATA_LEN len);
OPERATE_RET cmmod_post_instancy_msg(MSG_ID msgid, P_MSG_DATA data, MSG_DATA_LEN len);
OPERATE_RET cmmod_cr_tm_msg_hand(TM_MSG_CB cb, void* data, TM_MSG_S** tm_msg);
OPERATE_RET cmmod_start_tm_msg(TM_MSG_S* tm_msg, TIME_MS timeCycle, TIMER_TYPE timer_type);
OPERATE_RET cmmod_stop_tm_msg(TM_MSG_S* tm_msg);
OPERATE_RET cmmod_release_tm_msg(TM_MSG_S* tm_msg);
