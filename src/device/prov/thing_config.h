// The provisioning sender's order from the cloud. The provisioning service
// defines it.
#pragma once

#include "base/types.h"

#include <cJSON.h>

// The root stays the caller's.
INT_T thing_config_mqc_handle(cJSON* root);
