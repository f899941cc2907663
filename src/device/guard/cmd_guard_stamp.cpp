/*
 * *t is zeroed first, so every failure leaves it 0; "t" is accepted only from 1 to UINT32_MAX.
 */
#include "device/guard/cmd_guard_stamp.h"

#include "base/outside_text/json_int.h"

BOOL_T cmd_guard_stamp(const cJSON* doc, TIME_T* t)
{
    *t = 0;
    const cJSON* item = cJSON_IsObject(doc) ? cJSON_GetObjectItem(doc, "t") : nullptr;
    return json_int_as<TIME_T>(item, 1, UINT32_MAX, t);
}
