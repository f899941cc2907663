// Test helpers: hex conversion and vectors produced by an independent Python run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testvec
{

std::vector<uint8_t> from_hex(const std::string& hex);
std::string to_hex(const uint8_t* data, size_t len);
inline std::string to_hex(const std::vector<uint8_t>& v)
{
    return to_hex(v.data(), v.size());
}

// Runs tests/base/crypto_vectors.py under Debian's interpreter and returns its
// lines split into fields ("-" becomes an empty field). Empty on failure.
std::vector<std::vector<std::string>> python_vectors(const std::string& kind, unsigned seed, int count);

} // namespace testvec
