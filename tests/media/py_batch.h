// Runs a Python peer over lines of input: one request a line in, one answer a line out.
#pragma once

#include "common/file_util.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace media_test
{

// script: the peer's path and arguments; its input file is handed as the last
// argument when `input_as_arg`, else on standard input.
inline std::vector<std::string> py_batch(const std::string& script, const std::vector<std::string>& requests,
                                         bool input_as_arg = false)
{
    ravu_test::TempDir dir("/tmp/ravu_py_");
    std::string all;
    for (const auto& r : requests) {
        all += r + "\n";
    }
    ravu_test::write_file(dir.file("in"), all);
    int status = -1;
    const std::string out = ravu_test::run_command(
        std::string(RAVU_PYTHON) + " " + script + (input_as_arg ? " " : " < ") + dir.file("in"), &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    EXPECT_EQ(lines.size(), requests.size());
    lines.resize(requests.size());
    return lines;
}

} // namespace media_test
