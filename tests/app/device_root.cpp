/*
 * Creates a unique temporary folder holding the board's top folders and points DEVICE_ROOT at it.
 * The destructor deletes the folder and everything in it. Write and Read map device paths into
 * that folder.
 */
#include "device_root.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

DeviceRoot::DeviceRoot()
{
    char tmpl[] = "/tmp/ravu-app-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root_ = tmpl;
    for (const char* dir : {"/DeviceInfo", "/etc", "/dev"}) {
        std::filesystem::create_directories(root_ + dir);
    }
    setenv("DEVICE_ROOT", root_.c_str(), 1);
}

DeviceRoot::~DeviceRoot()
{
    unsetenv("DEVICE_ROOT");
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
}

void DeviceRoot::Write(const std::string& device_path, const std::string& content) const
{
    std::ofstream(Path(device_path), std::ios::binary) << content;
}

std::string DeviceRoot::Read(const std::string& device_path) const
{
    std::ifstream in(Path(device_path), std::ios::binary);
    if (!in) {
        return "<missing>";
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
