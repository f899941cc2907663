/*
 * Pairs a message queue with the thread that drains it in one module record. CreateModuleAndStart
 * sets up the system timer, builds the queue, attaches the loop, then starts a thread running
 * ModuleExecute over that queue. Every other call returns OPRT_INVALID_PARM for a null handle and
 * otherwise forwards to the matching queue or timer-message call. Timer messages are created
 * against the module's queue. Starting, stopping and releasing them act on the TM_MSG_S alone.
 */
#include "base/queue/module.h"

#include "base/mem/mem_pool.h"
#include "base/sys/thread_mgr.h"
#include "base/sys/thread_stop.h"
#include "base/timer/sys_timer.h"

struct MODULE_S {
    THRD_HANDLE thrdHandle;
    MSG_QUE_HANDLE msgQueHandle;
};

OPERATE_RET CreateModuleAndStart(MODULE_HANDLE* pModuleHandle, P_CONSTRUCT_FUNC enter, P_EXTRACT_FUNC exit,
                                 const THRD_PARAM_S* thrd_param)
{
    if (pModuleHandle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto* mod = static_cast<MODULE_S*>(Malloc(sizeof(MODULE_S)));
    if (mod == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    *mod = MODULE_S{nullptr, nullptr};
    // The system timer is set up before the queue. If either fails, the record is freed and that
    // code returned.
    OPERATE_RET ret = system_timer_init();
    if (ret == OPRT_OK) {
        ret = CreateMsgQueAndInit(&mod->msgQueHandle);
    }
    if (ret != OPRT_OK) {
        Free(mod);
        return ret;
    }
    // The queue, not the module record, is the thread's argument: the loop may
    // outlive a release that did not wait for it.
    MsgQueAttachLoop(mod->msgQueHandle);
    // If the thread fails to start, the queue is released as well. *pModuleHandle is written only
    // when every step succeeded.
    ret = CreateAndStart(&mod->thrdHandle, enter, exit, ModuleExecute, mod->msgQueHandle, thrd_param);
    if (ret != OPRT_OK) {
        ReleaseMsgQue(mod->msgQueHandle);
        Free(mod);
        return ret;
    }
    *pModuleHandle = mod;
    return OPRT_OK;
}

// Thread body: pArg is the queue handle given to CreateAndStart, not the MODULE_S, and the loop
// runs on that queue.
VOID_T ModuleExecute(void* pArg)
{
    MessageLoop(static_cast<MSG_QUE_HANDLE>(pArg));
}

OPERATE_RET ModulePostMessage(MODULE_HANDLE mod, MSG_ID msgID, P_MSG_DATA pMsgData, MSG_DATA_LEN msgDataLen)
{
    return mod == nullptr ? OPRT_INVALID_PARM : PostMessage(mod->msgQueHandle, msgID, pMsgData, msgDataLen);
}

OPERATE_RET ModPostMsgMalloc(MODULE_HANDLE mod, MSG_ID msgID, const void* pMsgData, MSG_DATA_LEN msgDataLen)
{
    return mod == nullptr ? OPRT_INVALID_PARM
                          : PostMessageCopy(mod->msgQueHandle, msgID, pMsgData, msgDataLen);
}

OPERATE_RET ModulePostInstancyMsg(MODULE_HANDLE mod, MSG_ID msgID, P_MSG_DATA pMsgData,
                                  MSG_DATA_LEN msgDataLen)
{
    return mod == nullptr ? OPRT_INVALID_PARM
                          : PostInstancyMsg(mod->msgQueHandle, msgID, pMsgData, msgDataLen);
}

OPERATE_RET ModuleRegisterMsgCb(MODULE_HANDLE mod, MSG_ID msgID, MSG_CALLBACK msg_cb)
{
    return mod == nullptr ? OPRT_INVALID_PARM : RegisterMsgCb(mod->msgQueHandle, msgID, msg_cb);
}

OPERATE_RET ModuleUnregisterMsgCb(MODULE_HANDLE mod, MSG_ID msgID)
{
    return mod == nullptr ? OPRT_INVALID_PARM : UnregisterMsgCb(mod->msgQueHandle, msgID);
}

OPERATE_RET ModuleSilenceMsgCbs(MODULE_HANDLE mod, const MSG_ID* msgIDs, UINT_T num)
{
    return mod == nullptr ? OPRT_INVALID_PARM : SilenceMsgCbs(mod->msgQueHandle, msgIDs, num);
}

OPERATE_RET ModuleGetFreeMsgId(MODULE_HANDLE mod, MSG_ID* pMsgID)
{
    return mod == nullptr ? OPRT_INVALID_PARM : GetFreeMsgId(mod->msgQueHandle, pMsgID);
}

OPERATE_RET module_cr_tm_msg_hand(MODULE_HANDLE mod, void* data, TM_MSG_CB cb, TM_MSG_S** tm_msg)
{
    return mod == nullptr ? OPRT_INVALID_PARM : create_tm_msg_hand(mod->msgQueHandle, data, cb, tm_msg);
}

OPERATE_RET module_start_tm_msg(MODULE_HANDLE mod, TM_MSG_S* tm_msg, TIME_MS timeCycle, TIMER_TYPE timer_type)
{
    // mod is only checked for null; the timer message is started through its own record.
    return mod == nullptr ? OPRT_INVALID_PARM : start_tm_msg(tm_msg, timeCycle, timer_type);
}

OPERATE_RET module_stop_tm_msg(MODULE_HANDLE mod, TM_MSG_S* tm_msg)
{
    return mod == nullptr ? OPRT_INVALID_PARM : stop_tm_msg(tm_msg);
}

OPERATE_RET module_release_tm_msg(MODULE_HANDLE mod, TM_MSG_S* tm_msg)
{
    if (mod == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Nothing from release_tm_msg_hand is checked, so a non-null module always yields OPRT_OK.
    release_tm_msg_hand(tm_msg);
    return OPRT_OK;
}
