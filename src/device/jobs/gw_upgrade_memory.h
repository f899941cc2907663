// The download thread's side of the offer memory (the application's side is
// in gw_upgrade.h): each try of the device's own offer is counted before its
// download starts, so a try that ends in anything but a stored image (a
// failed download or check, a restart, a power cut) holds the same offer back.
#pragma once

#include "device/jobs/gw_upgrade.h"

// Back-off after the n-th try of the same offer without a stored image:
// 2 h, doubling up to 24 h (0 for n = 0).
#define UG_BACKOFF_FIRST_S 7200U
#define UG_BACKOFF_MAX_S 86400U
UINT_T gw_upgrade_backoff_s(UINT_T tries);

// Records a try of the offer (the count grows while the offer stays the same)
// under the key "gw_ug_mem" of the record store; 0 or the store's code.
OPERATE_RET gw_upgrade_offer_tried(const FW_UG_S* fw);

// TRUE when the offer's image was stored before (logged).
BOOL_T gw_upgrade_offer_stored_before(const FW_UG_S* fw);
