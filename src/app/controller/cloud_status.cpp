/*
 * A single atomic status, stored with release and loaded with acquire ordering.
 */
#include "app/controller/cloud_status.h"

#include <atomic>

namespace
{
std::atomic<INT_T> s_mqtt_status{0};
} // namespace

VOID_T SetMqttStatus(INT_T status)
{
    s_mqtt_status.store(status, std::memory_order_release);
}

INT_T GetMqttStatus(VOID_T)
{
    return s_mqtt_status.load(std::memory_order_acquire);
}
