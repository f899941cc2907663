// Benchmarks reuse the tests' local cloud (tools/cloudsim via tests/cloud):
// the source folder is found from this file's own path.
#pragma once

#include <string>

inline std::string ravu_bench_source_dir()
{
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/bench/"));
}
#define RAVU_SOURCE_DIR ravu_bench_source_dir()
#define RAVU_PYTHON "/usr/bin/python3"
