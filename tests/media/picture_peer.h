// A stored picture opened by python3-cryptography (aes_peer.py): the object's
// 64-byte head {u32 1, 16 IV characters, u32 size, zeros}, then AES-128-CBC
// with PKCS#7 under the picture's key.
#pragma once

#include "common/hex.h"
#include "py_batch.h"

#include <string>

namespace media_test
{

// The plain picture, or "" when the object or the key cannot be right.
inline std::string python_decrypt_picture(const std::string& stored, const std::string& key)
{
    if (stored.size() < 80 || key.size() != 16) {
        return "";
    }
    auto hex = [](const std::string& s) { return ravu_test::to_hex(s.data(), s.size()); };
    const std::string iv = stored.substr(4, 16);
    const auto lines = py_batch(std::string(RAVU_SOURCE_DIR) + "/tests/media/aes_peer.py",
                                {"decrypt " + hex(key) + " " + hex(iv) + " " + hex(stored.substr(64))});
    if (lines.empty() || lines[0].find_first_not_of("0123456789abcdef") != std::string::npos) {
        return ""; // "BADPAD" or no answer
    }
    const auto plain = ravu_test::from_hex(lines[0]);
    return std::string(plain.begin(), plain.end());
}

} // namespace media_test
