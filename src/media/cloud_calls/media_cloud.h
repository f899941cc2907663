// The two cloud calls the media services make: the storage encryption key
// ("ravu.device.ipc.storage.secret.get") and the capability upload
// ("ravu.device.skill.update"). They go to the cloud API's named calls; a
// fuzz target, benchmark or test may put its own in their place.
#pragma once

#include "base/types.h"

#include <cjson/cJSON.h>

typedef struct {
    // The answer's "result" tree in *result (the caller deletes it); 0 or the call's code.
    OPERATE_RET (*storage_key_get)(cJSON** result);
    // dev_id NULL: this device.
    OPERATE_RET (*update_skill)(const CHAR_T* dev_id, const CHAR_T* skill);
} MEDIA_CLOUD_CALLS_S;

// NULL restores the cloud API's calls.
VOID_T media_cloud_set_calls(const MEDIA_CLOUD_CALLS_S* calls);
OPERATE_RET media_cloud_storage_key_get(cJSON** result);
OPERATE_RET media_cloud_update_skill(const CHAR_T* dev_id, const CHAR_T* skill);
