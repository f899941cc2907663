// A firmware offer as the cloud answers it, copied bounded into FW_UG_S.
#pragma once

#include "device/jobs/gw_upgrade.h"

#include <cJSON.h>

// "url" ("httpsUrl" when present), "size" (plain decimal within 32 bits),
// "hmac" and "version" must be present and fit their fields; with need_type
// the cloud "type" number too (into *cloud_tp). -2 (logged) otherwise, with
// fw left as it was.
OPERATE_RET gw_upgrade_offer_parse(const cJSON* result, BOOL_T need_type, FW_UG_S* fw, INT_T* cloud_tp);
