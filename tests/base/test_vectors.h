// Test vectors produced by an independent Python run.
#pragma once

#include <string>
#include <vector>

namespace testvec
{

// Runs tests/base/crypto_vectors.py under Debian's interpreter and returns its
// lines split into fields ("-" becomes an empty field). Empty on failure.
std::vector<std::vector<std::string>> python_vectors(const std::string& kind, unsigned seed, int count);

} // namespace testvec
