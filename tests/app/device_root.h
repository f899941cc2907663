// A device root of its own for one test: a fresh temporary folder named by
// DEVICE_ROOT, with the board's folders made, removed again at the end.
#pragma once

#include <string>

class DeviceRoot
{
public:
    DeviceRoot();
    ~DeviceRoot();
    DeviceRoot(const DeviceRoot&) = delete;
    DeviceRoot& operator=(const DeviceRoot&) = delete;

    // Host path of a device path.
    std::string Path(const std::string& device_path) const { return root_ + device_path; }
    void Write(const std::string& device_path, const std::string& content) const;
    // Content of the file; "<missing>" when there is none.
    std::string Read(const std::string& device_path) const;

private:
    std::string root_;
};
