/*
 * Owns the process-wide dpmod record; init and lookup both go through the shared_module calls.
 */
#include "base/queue/dpmod.h"

#include "base/queue/shared_module.h"

namespace
{

SHARED_MODULE_S s_dpmod{"dpmod", 4096};

} // namespace

OPERATE_RET dpmod_init(VOID_T)
{
    return shared_module_init(s_dpmod);
}

MODULE_HANDLE dpmod(VOID_T)
{
    return shared_module_get(s_dpmod);
}
