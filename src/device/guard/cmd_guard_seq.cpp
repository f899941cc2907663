/*
 * An own sequence is 0x40000000 plus the serial's low 30 bits (serno 5 gives 0x40000005); any
 * numeric "s" from 0x40000000 up counts as own.
 */
#include "device/guard/cmd_guard_seq.h"

UINT_T cmd_guard_own_seq(UINT_T serno)
{
    return CMD_GUARD_OWN_SEQ_BASE | (serno & (CMD_GUARD_OWN_SEQ_BASE - 1));
}

BOOL_T cmd_guard_seq_is_own(const cJSON* doc)
{
    const cJSON* s = cJSON_IsObject(doc) ? cJSON_GetObjectItem(doc, "s") : nullptr;
    return cJSON_IsNumber(s) && s->valuedouble >= static_cast<double>(CMD_GUARD_OWN_SEQ_BASE) ? TRUE : FALSE;
}
