/*
 * Owns the facade's one static control block and hands out its address.
 */
#include "media/facade/ipc_sdk_ctl.h"

namespace
{

IPC_SDK_CTL_S s_ipc_sdk;

} // namespace

IPC_SDK_CTL_S* ipc_sdk_ctl(VOID_T)
{
    return &s_ipc_sdk;
}
