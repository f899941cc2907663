// A cJSON tree owned by a unique_ptr, so it is deleted on every path.
#pragma once

#include <cjson/cJSON.h>

#include <memory>

struct CjsonDelete {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};

// Text printed by cJSON, released with cJSON_free.
struct CjsonTextFree {
    void operator()(char* p) const { cJSON_free(p); }
};

using CjsonPtr = std::unique_ptr<cJSON, CjsonDelete>;
