#include "base/mem/mem_pool.h"
#include "base/sys/platform_init.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

// A once-only bring-up: the case needs a process no other case brought up
// (the "Alone" suffix gives each case its own, cmake/ravu.cmake).
TEST(PlatformInitAlone, BringsUpPoolAndJsonHooksOnceOnly)
{
    SysMemoryPoolDelete();
    ASSERT_EQ(adapter_platform_init(), OPRT_OK);
    EXPECT_EQ(SysMemPoolInfoGet(nullptr, 0), 4);

    cJSON* item = cJSON_CreateString("abc"); // the tree node fits a partition
    ASSERT_NE(item, nullptr);
    EXPECT_NE(SysMemPoolBlkSize(item), 0u);
    cJSON_Delete(item);

    EXPECT_EQ(adapter_platform_init(), OPRT_COM_ERROR);
    EXPECT_EQ(SysMemPoolInfoGet(nullptr, 0), 4); // nothing ran twice

    cJSON_InitHooks(nullptr);
    SysMemoryPoolDelete();
}
