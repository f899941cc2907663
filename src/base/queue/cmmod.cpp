/*
 * Binds each cmmod_ call to one process-wide module record, s_cmmod, fetched through
 * shared_module_get on every call and passed unchanged to the generic module calls. cmmod_init
 * must run first to start it. Each forwarded module call returns OPRT_INVALID_PARM when handed a
 * null module.
 */
#include "base/queue/cmmod.h"

#include "base/queue/shared_module.h"

namespace
{

SHARED_MODULE_S s_cmmod{"cmmod", 4096};

MODULE_HANDLE cmmod()
{
    return shared_module_get(s_cmmod);
}

} // namespace

OPERATE_RET cmmod_init(VOID_T)
{
    return shared_module_init(s_cmmod);
}

OPERATE_RET cmmod_get_free_msgid(MSG_ID* msgid)
{
    return ModuleGetFreeMsgId(cmmod(), msgid);
}

OPERATE_RET cmmod_reg_msgcb(MSG_ID msgid, MSG_CALLBACK msg_cb)
{
    return ModuleRegisterMsgCb(cmmod(), msgid, msg_cb);
}

OPERATE_RET cmmod_unreg_msgcb(MSG_ID msgid)
{
    return ModuleUnregisterMsgCb(cmmod(), msgid);
}

OPERATE_RET cmmod_silence_msgcbs(const MSG_ID* msgids, UINT_T num)
{
    return ModuleSilenceMsgCbs(cmmod(), msgids, num);
}

OPERATE_RET cmmod_post_msg(MSG_ID msgid, P_MSG_DATA data, MSG_DATA_LEN len)
{
    return ModulePostMessage(cmmod(), msgid, data, len);
}

// Goes to PostMessageCopy, so the poster may pass stack data; the handler Frees the copy.
OPERATE_RET cmmod_post_msg_malloc(MSG_ID msgid, const void* data, MSG_DATA_LEN len)
{
    return ModPostMsgMalloc(cmmod(), msgid, data, len);
}

OPERATE_RET cmmod_post_instancy_msg(MSG_ID msgid, P_MSG_DATA data, MSG_DATA_LEN len)
{
    return ModulePostInstancyMsg(cmmod(), msgid, data, len);
}

// The module call takes data before cb, the reverse of this function's order.
OPERATE_RET cmmod_cr_tm_msg_hand(TM_MSG_CB cb, void* data, TM_MSG_S** tm_msg)
{
    return module_cr_tm_msg_hand(cmmod(), data, cb, tm_msg);
}

OPERATE_RET cmmod_start_tm_msg(TM_MSG_S* tm_msg, TIME_MS timeCycle, TIMER_TYPE timer_type)
{
    return module_start_tm_msg(cmmod(), tm_msg, timeCycle, timer_type);
}

OPERATE_RET cmmod_stop_tm_msg(TM_MSG_S* tm_msg)
{
    return module_stop_tm_msg(cmmod(), tm_msg);
}

// Returns OPRT_OK once the release is made, unless the module handle is null.
OPERATE_RET cmmod_release_tm_msg(TM_MSG_S* tm_msg)
{
    return module_release_tm_msg(cmmod(), tm_msg);
}
