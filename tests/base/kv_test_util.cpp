/*
 * Gives each test its own device root: a folder made by mkdtemp, with DEVICE_ROOT pointing at it
 * and the store folder kDir created inside it. Byte-level helpers read, write, snapshot and
 * restore the store folder's files, and read_header and file_sound parse the database header and
 * recompute its CRCs. write_str, read_str and read_all are thin wrappers over the simplekv calls.
 * py_dump and py_write run the Python kvdb_tool with input fed from a temporary file and parse its
 * line-based dump.
 */
#include "kv_test_util.h"

#include "base/crypto/crc32.h"
#include "base/mem/mem_pool.h"
#include "common/fast_temp.h"
#include "common/file_util.h"
#include "common/subprocess.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kvtest
{

TempRoot::TempRoot(bool fast)
{
    // The XXXXXX suffix is replaced by mkdtemp in a writable, NUL-terminated copy of the template.
    std::string tmpl =
        (fast ? ravu_test::fast_temp_base() : fs::temp_directory_path().string()) + "/kvdb-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    root_ = mkdtemp(buf.data());
    // Overwrites any earlier DEVICE_ROOT, so the newest TempRoot is the one the store sees.
    setenv("DEVICE_ROOT", root_.c_str(), 1);
    fs::create_directories(dir());
}

TempRoot::~TempRoot()
{
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

bool exists(const std::string& path)
{
    return fs::exists(path);
}

Bytes read_file(const std::string& path)
{
    const std::string bytes = ravu_test::read_file(path);
    return Bytes(bytes.begin(), bytes.end());
}

void write_file(const std::string& path, const Bytes& data)
{
    // Truncates first, so a shorter write leaves no stale bytes from the old file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Files snapshot(const TempRoot& root)
{
    Files files;
    // Not recursive: only files directly in the store folder are captured, keyed by file name.
    for (const auto& e : fs::directory_iterator(root.dir())) {
        files[e.path().filename().string()] = read_file(e.path().string());
    }
    return files;
}

void restore(const TempRoot& root, const Files& files)
{
    // Files absent from the saved set are deleted first; then every saved file is rewritten in
    // full.
    for (const auto& e : fs::directory_iterator(root.dir())) {
        if (files.count(e.path().filename().string()) == 0) {
            fs::remove(e.path());
        }
    }
    for (const auto& [name, data] : files) {
        write_file(root.path(name), data);
    }
}

DATA_HD_S read_header(const std::string& db_path)
{
    DATA_HD_S hd{};
    const Bytes b = read_file(db_path);
    // Copies at most the header's size; a short or empty file leaves the rest zero, e.g.
    // mag_rec_cnt 0 for an empty file.
    std::memcpy(&hd, b.data(), std::min(b.size(), sizeof(hd)));
    return hd;
}

bool file_sound(const std::string& db_path)
{
    const Bytes b = read_file(db_path);
    if (b.size() < sizeof(DATA_HD_S)) {
        return false;
    }
    DATA_HD_S hd{};
    std::memcpy(&hd, b.data(), sizeof(hd));
    if (hd.magic != KV_DB_MAGIC || hd.version != 2 || hd.data_hd_size != KV_DB_HD_SIZE ||
        hd.mag_rec_cnt > KV_MAG_REC_MAX) {
        return false;
    }
    // The header CRC covers the bytes from offset 4 on: 24 bytes plus 56 per descriptor, e.g. 24 +
    // 3 × 56 = 192 for three descriptors.
    const auto crc = hash_crc32i_total(b.data() + 4, static_cast<USHORT_T>(24 + 56 * hd.mag_rec_cnt));
    if (crc != hd.crc32) {
        return false;
    }
    for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
        const KV_MAG_REC_S& r = hd.mag_rec[i];
        // Only descriptors marked valid are checked against their value's CRC.
        if (r.valid == 0) {
            continue;
        }
        // start_pos is widened to size_t before the add, so the bound is checked in size_t
        // arithmetic.
        if (size_t{r.start_pos} + r.data_len > b.size() ||
            hash_crc32i_total(b.data() + r.start_pos, r.data_len) != r.crc32) {
            return false;
        }
    }
    return true;
}

OPERATE_RET open_store()
{
    return simplekv_init(kDir, kCallerKey, 16);
}

Values read_all(const std::string& db_path)
{
    Values v;
    const DATA_HD_S hd = read_header(db_path);
    // Both bounds apply, so a damaged count above KV_MAG_REC_MAX never indexes past the descriptor
    // array.
    for (UINT_T i = 0; i < hd.mag_rec_cnt && i < KV_MAG_REC_MAX; ++i) {
        if (hd.mag_rec[i].valid != 0) {
            // The key field may be full with no NUL, so its length is bounded by the field's size.
            const std::string key(hd.mag_rec[i].key, strnlen(hd.mag_rec[i].key, sizeof(hd.mag_rec[i].key)));
            v[key] = read_str(key);
        }
    }
    return v;
}

OPERATE_RET write_str(const std::string& key, const std::string& value)
{
    return simplekv_write(key.c_str(), reinterpret_cast<const BYTE_T*>(value.data()),
                          static_cast<UINT_T>(value.size()));
}

// A failed read returns its code inside angle brackets instead of a value, so comparisons show the
// code; rc is optional.
std::string read_str(const std::string& key, OPERATE_RET* rc)
{
    BYTE_T* data = nullptr;
    UINT_T len = 0;
    const OPERATE_RET r = simplekv_read(key.c_str(), &data, &len);
    if (rc != nullptr) {
        *rc = r;
    }
    if (r != 0) {
        return "<" + std::to_string(r) + ">";
    }
    std::string s(reinterpret_cast<char*>(data), len);
    simplekv_free_data(data);
    return s;
}

namespace
{

// The input reaches the command on stdin through a file named with the process id; the file is
// removed once the command has run.
std::string run(const std::string& cmd, const std::string& input, int* status)
{
    const std::string in_path =
        fs::temp_directory_path().string() + "/kvdb-py-in-" + std::to_string(getpid());
    {
        std::ofstream f(in_path);
        f << input;
    }
    std::string out = ravu_test::run_command(cmd + " < " + in_path, status);
    fs::remove(in_path);
    return out;
}

std::string tool()
{
    // The interpreter and the source folder come from build-time macros.
    return std::string(RAVU_PYTHON) + " " + RAVU_SOURCE_DIR + "/tests/tools/kvdb_tool.py";
}

} // namespace

// A nonzero exit returns an empty dump; otherwise "header" lines give key=value words, the "key"
// line gives the key in hex, and each "rec" line gives eight fields. ok is set only if some header
// field was parsed.
PyDump py_dump(const std::string& host_dir)
{
    PyDump d;
    int status = 0;
    const std::string out = run(tool() + " dump " + host_dir, "", &status);
    if (status != 0) {
        return d;
    }
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string kind;
        f >> kind;
        if (kind == "header") {
            std::string kv;
            while (f >> kv) {
                const auto eq = kv.find('=');
                d.header[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
        } else if (kind == "key") {
            f >> d.key_hex;
        } else if (kind == "rec") {
            PyRec r{};
            int crc_ok = 0;
            std::string value_hex;
            f >> r.index >> r.valid >> r.key >> r.size >> r.start >> r.len >> crc_ok >> value_hex;
            r.crc_ok = crc_ok != 0;
            // The "-" marker is kept as it stands; any other field is decoded from hex.
            r.value = value_hex == "-" ? "-" : unhex(value_hex);
            d.recs.push_back(r);
        }
    }
    d.ok = !d.header.empty();
    return d;
}

// The record lines go to the tool's stdin; success means exit status 0.
bool py_write(const std::string& host_dir, int version, const std::string& key_hex, const std::string& lines)
{
    int status = 0;
    run(tool() + " write " + host_dir + " " + std::to_string(version) + " " + key_hex, lines, &status);
    return status == 0;
}

// Two lower-case digits per byte, high nibble first: "\x00\xff" gives "00ff".
std::string hex(const std::string& s)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Decodes whole pairs only; a trailing odd digit is dropped, so "abc" gives the single byte 0xab.
std::string unhex(const std::string& h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    }
    return out;
}

} // namespace kvtest
