// The HTTP client's log sequence, reached the way the device core reaches it:
// through the http_log_seq_init entry of its hook table.
#include "cloud/httpc/http_log_seq.h"
#include "cloud_test_env.h"
#include "device_core/gw_cntl_hooks.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

LOG_SEQ_S* g_err_seq = nullptr;
int g_err_calls = 0;

VOID_T record_error(LOG_SEQ_S* ls, TIME_T, BYTE_T)
{
    g_err_seq = ls;
    ++g_err_calls;
}

} // namespace

TEST(HttpLogSeq, MadeOnceThroughTheHookTableWithTheOnlineLogCallback)
{
    cloudtest::base_up();
    g_err_seq = nullptr;
    g_err_calls = 0;
    GW_CNTL_HOOKS_S hooks{};
    hooks.http_log_seq_init = http_log_seq_init;
    hooks.def_err_log_seq_cb = record_error;
    gw_cntl_set_hooks(&hooks);

    ASSERT_EQ(OPRT_OK, gw_cntl_get_hooks()->http_log_seq_init());
    LOG_SEQ_S* first = get_http_log_seq_hand();
    ASSERT_NE(nullptr, first);
    EXPECT_STREQ("http", first->name);
    ASSERT_EQ(OPRT_OK, gw_cntl_get_hooks()->http_log_seq_init());
    EXPECT_EQ(first, get_http_log_seq_hand());

    // An error step reaches the callback the sequence was made with.
    LS_DATA_S err{};
    err.seq_num = 3;
    err.ldt = LDT_DEC;
    err.data.dec_data = -918;
    ASSERT_EQ(OPRT_OK, insert_error_log_seq(first, &err));
    EXPECT_EQ(1, g_err_calls);
    EXPECT_EQ(first, g_err_seq);
    reset_log_seq(first);
    gw_cntl_set_hooks(nullptr);
}
