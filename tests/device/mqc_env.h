// What the MQTT channel tests share: an activated device (records seeded
// into a fresh store, the control block up with recording hooks and the
// channel's own entries), the scriptable permit hook of the RTC layer, and
// the password the cloud derives from the device key (computed in Python).
#pragma once

#include "device_env.h"
#include "unlinked_service_fakes.h"

#include <atomic>
#include <string>

namespace mqctest
{

constexpr const char* kDevId = "devid1";
constexpr const char* kKey = "secKey0123456789";
constexpr const char* kLocalKey = "0123456789abcdef";

// What iot_permit_mqtt_connect_cb answers, and how often it was asked.
std::atomic<int>& permit_result();
std::atomic<int>& permit_calls();
// When set, the station loses its address while leave is asked of a channel
// that is logged in already (the ask just after the login).
std::atomic<bool>& address_lost_at_login();

// The broker password of key as the cloud forms it: hex MD5, characters 8 to 23.
std::string py_passwd(const std::string& key);

struct Brokers {
    std::string tls = "broker.test";
    std::string proto = "broker.test";
    std::string media = "broker.test";
    int stat = 2; // work state
    std::string schema = R"({"id":1,"mode":"rw","property":{"type":"bool"}})";
    // The store on the disk, where a sync costs what a flash's does (benchmarks).
    bool disk_store = false;
};

// An activated device with these broker hosts; the control block is up.
class Device
{
public:
    explicit Device(const Brokers& b = Brokers());
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    bool ok() const { return ok_; }
    std::string dir() const { return store_.dir(); }

private:
    devtest::StoreRoot store_;
    bool ok_ = false;
};

// Log lines of the process so far.
std::string log_text();

} // namespace mqctest
