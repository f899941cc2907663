// A registered device "own1" with the schema fixture bound (a data point of
// each kind), the fake application recording every callback in order, and
// the LAN fan-out recording the report texts it is handed.
#pragma once

#include "device_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dptest
{

// "obj <cmd_tp> <dtt_tp> <cid|-> <id>:<kind><value>,...", "raw <id> <hex>",
// "query <cid> <ids>", "lan <text>" in the order they happened.
std::vector<std::string> events();
void record_event(const std::string& e);
void clear_events();
bool wait_events(size_t n);

class Engine : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    // Sets the cached value and report state of a data point of "own1".
    static void set_cache_bool(int id, bool v, int pv_stat);
    devtest::StoreRoot store;
};

} // namespace dptest
