// Interim allocation pair on the system heap; replaced by the partitioned pool.
#include "base/mem_pool.h"

#include <cstdlib>

void* Malloc(size_t reqSize)
{
    return std::malloc(reqSize == 0 ? 1 : reqSize);
}
VOID_T Free(void* pReqMem)
{
    std::free(pReqMem);
}
