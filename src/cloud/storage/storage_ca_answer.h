// The certificate API's answer as the CA list takes it: a Base64 text of DER.
#pragma once

#include "base/types.h"
#include "cloud/storage/heap_buf.h"

#include <cJSON.h>

// The decoded bytes of the answer (more than one byte); -803 for an answer
// without text or one that is not Base64; -3 no memory.
OPERATE_RET storage_ca_der_from_answer(const cJSON* result, HeapBuf<BYTE_T>* der, UINT_T* len);
