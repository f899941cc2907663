/*
 * Builds a shell command that runs crypto_vectors.py with the kind, seed and count. It then splits
 * the output into lines and each line into whitespace-separated fields, turning "-" into an empty
 * string so that a row can hold empty values.
 */
#include "test_vectors.h"

#include <sstream>

#include "common/subprocess.h"

namespace testvec
{

std::vector<std::vector<std::string>> python_vectors(const std::string& kind, unsigned seed, int count)
{
    const std::string cmd = std::string(RAVU_PYTHON) + " " + RAVU_SOURCE_DIR +
                            "/tests/base/crypto_vectors.py " + kind + " " + std::to_string(seed) + " " +
                            std::to_string(count);
    std::vector<std::vector<std::string>> rows;
    int rc = -1;
    const std::string text = ravu_test::run_command(cmd, &rc);
    // A failed run returns no rows, even if it printed some.
    if (rc != 0) {
        return rows;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        std::string f;
        while (fields >> f) {
            row.push_back(f == "-" ? std::string() : f);
        }
        rows.push_back(row);
    }
    return rows;
}

} // namespace testvec
