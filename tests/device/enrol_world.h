// The enrolment world shared by the enrolment peer tests and the start-up
// benchmark: the local cloud (cloudsrv with the "api" and "enrol" plugins on
// 443) from a fixture of its own, mosquitto with the password entry the cloud
// wrote, and a device on a store folder of its own with enrolment and the MQTT
// channel real, the application's callbacks recorded.
#pragma once

#include "device_env.h"

#include "cloud/cloud_peers.h"
#include "common/temp_dir.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace enroltest
{

inline constexpr const char* kUuid = "uuid0a1b2c3d4e5f";
inline constexpr const char* kAuthKey = "AuthKey0123456789abcdefABCDEF012";

// What the application was told: gw_status_cb and gw_reset_cb arguments, and
// the reboots a test's catcher counts.
std::vector<int> status_seen();
std::vector<int> resets_seen();
std::atomic<int>& reboots();

// The local cloud with the API and enrolment plugins on 443 and 80.
class LocalCloud
{
public:
    LocalCloud();
    cloudtest::CloudSim& cloud() { return cloud_; }

private:
    ravu_test::TempDir fx_;
    cloudtest::CloudSim cloud_;
};

// The local cloud and mosquitto, which takes the device's login with the
// password entry the cloud wrote for the devId it will issue; the broker's
// and media names resolve to loopback.
class OnlineCloud
{
public:
    OnlineCloud();
    bool ok() const { return broker_ != nullptr && broker_->ok() && broker_pw_.size() == 16; }
    std::string output();
    cloudtest::CloudSim& cloud() { return local_.cloud(); }
    cloudtest::DeviceBroker& broker() { return *broker_; }
    const std::string& dev_id() const { return dev_id_; }

private:
    LocalCloud local_;
    std::string dev_id_;
    std::string broker_pw_;
    std::unique_ptr<cloudtest::DeviceBroker> broker_;
};

// The cloud's journal count of one API ("name version").
int count_of(cloudtest::CloudSim& cloud, const std::string& api);

// Activated, and logged in to the broker.
bool online();

// The device brought up on the open store: enrolment and the MQTT channel
// real, the application recorded.
bool start_device();
// Its shut-down: the steps first, as the activated step starts the MQTT
// channel, then the channel, which reads the control block, then the block.
void stop_device();

// A factory device (identity stored, nothing else) with the enrolment's
// handlers real, the radio fake; a test catches the reboot.
class Device
{
public:
    explicit Device(const std::string& ca);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    bool ok() const { return ok_; }
    // Everything stops; the folder stays for another start.
    void power_off();
    // Starts again on the same folder (after power_off).
    bool power_on();
    // A power cycle; while_off runs between the two (a power cut ends there).
    bool restart(const std::function<void()>& while_off = {});
    std::map<std::string, std::string> py_records() { return store_.py_records(); }
    // The phone app hands the credentials to the access point's LAN service.
    bool hand_over(const char* token = "AYabcdefgh1234", const char* station_ip = "192.0.2.10",
                   const char* ssid = "home");
    // Hands over and waits until online.
    bool enrol();

private:
    devtest::StoreRoot store_;
    bool ok_ = false;
};

} // namespace enroltest
