// A message module: one message queue served by one thread running its loop.
// Every operation returns -2 for a null module.
#pragma once

#include "base/queue/msg_queue.h"
#include "base/sys/thread_mgr.h"

typedef struct MODULE_S* MODULE_HANDLE;

OPERATE_RET CreateModuleAndStart(MODULE_HANDLE* pModuleHandle, P_CONSTRUCT_FUNC enter, P_EXTRACT_FUNC exit,
                                 const THRD_PARAM_S* thrd_param);
// The module thread's function; its argument is the module's queue.
VOID_T ModuleExecute(void* pArg);

OPERATE_RET ModulePostMessage(MODULE_HANDLE moduleHandle, MSG_ID msgID, P_MSG_DATA pMsgData,
                              MSG_DATA_LEN msgDataLen);
// Posts a Malloc copy of the data (the handler frees it); the copy is freed when the post fails.
OPERATE_RET ModPostMsgMalloc(MODULE_HANDLE moduleHandle, MSG_ID msgID, const void* pMsgData,
                             MSG_DATA_LEN msgDataLen);
OPERATE_RET ModulePostInstancyMsg(MODULE_HANDLE moduleHandle, MSG_ID msgID, P_MSG_DATA pMsgData,
                                  MSG_DATA_LEN msgDataLen);
OPERATE_RET ModuleRegisterMsgCb(MODULE_HANDLE moduleHandle, MSG_ID msgID, MSG_CALLBACK msg_cb);
OPERATE_RET ModuleUnregisterMsgCb(MODULE_HANDLE moduleHandle, MSG_ID msgID);
OPERATE_RET ModuleSilenceMsgCbs(MODULE_HANDLE moduleHandle, const MSG_ID* msgIDs, UINT_T num);
OPERATE_RET ModuleGetFreeMsgId(MODULE_HANDLE moduleHandle, MSG_ID* pMsgID);
OPERATE_RET module_cr_tm_msg_hand(MODULE_HANDLE moduleHandle, void* data, TM_MSG_CB cb, TM_MSG_S** tm_msg);
OPERATE_RET module_start_tm_msg(MODULE_HANDLE moduleHandle, TM_MSG_S* tm_msg, TIME_MS timeCycle,
                                TIMER_TYPE timer_type);
OPERATE_RET module_stop_tm_msg(MODULE_HANDLE moduleHandle, TM_MSG_S* tm_msg);
OPERATE_RET module_release_tm_msg(MODULE_HANDLE moduleHandle, TM_MSG_S* tm_msg);
