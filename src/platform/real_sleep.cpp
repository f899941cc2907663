/*
 * Blocks the calling thread for the given number of milliseconds.
 */
#include "platform/real_sleep.h"

#include <chrono>
#include <thread>

void plat_sleep_ms(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
