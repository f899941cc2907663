// The LAN link's report fan-out as the data-point engine reaches it.
#pragma once

#include "base/types.h"

#define OPRT_LAN_NO_CLIENT (-940)

// data: an RFC_DATA_S* holding a MSG_DATA_S, posted by value (len is the size
// of the pointer). On an error the caller still holds its LAN reference.
OPERATE_RET lan_dp_sata_report(void* data, UINT_T len);
