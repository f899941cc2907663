// Helpers for the key-value store tests: a device root of their own, the store's
// files as bytes, the independent Python reader and a sound-file check.
#pragma once

#include "base/kv/kv_db.h"
#include "base/kv/kv_db_format.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvtest
{

using Bytes = std::vector<uint8_t>;
using Files = std::map<std::string, Bytes>;
using Values = std::map<std::string, std::string>;

inline constexpr const char* kDir = "/DeviceInfo/ravu/";
inline constexpr uint8_t kCallerKey[16] = {0x52, 0x61, 0x76, 0x75, 0x2d, 0x6b, 0x76, 0x2d,
                                           0x64, 0x65, 0x66, 0x61, 0x75, 0x6c, 0x74, 0x21};

// Sets DEVICE_ROOT to a new temporary folder and removes it at the end. The
// store syncs at every change: `fast` puts the folder where a sync is cheap
// (ravu_test::fast_temp_base), else it lies on the disk of the temporary folder.
class TempRoot
{
public:
    explicit TempRoot(bool fast = true);
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    // Host path of the store folder, ending with '/'.
    std::string dir() const { return root_ + kDir; }
    std::string path(const std::string& name) const { return dir() + name; }

private:
    std::string root_;
};

bool exists(const std::string& path);
Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& data);
// Every file of the store folder; restoring removes files not in the set.
Files snapshot(const TempRoot& root);
void restore(const TempRoot& root, const Files& files);

DATA_HD_S read_header(const std::string& db_path);
// The database file passes the full check: header fields, header CRC, every live value's CRC.
bool file_sound(const std::string& db_path);

// Opens the store with the test's caller key.
OPERATE_RET open_store();
// Key -> value (or "<code>") of every live key named in the file's header, read through the store.
Values read_all(const std::string& db_path);
OPERATE_RET write_str(const std::string& key, const std::string& value);
std::string read_str(const std::string& key, OPERATE_RET* rc = nullptr);

// The independent reader's view of a store.
struct PyRec {
    unsigned index, valid, size, start, len;
    bool crc_ok;
    std::string key;
    std::string value; // decoded value; "-" when it could not be decoded
};
struct PyDump {
    bool ok = false;
    std::map<std::string, std::string> header;
    std::string key_hex;
    std::vector<PyRec> recs;
};
PyDump py_dump(const std::string& host_dir);
// Writes a store of the given version with the Python writer; lines "VALID KEY VALUE_HEX".
bool py_write(const std::string& host_dir, int version, const std::string& key_hex, const std::string& lines);
std::string hex(const std::string& s);
std::string unhex(const std::string& h);

} // namespace kvtest
