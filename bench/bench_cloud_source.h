// Benchmarks reuse the tests' local cloud (tools/cloudsim via tests/cloud);
// the build gives every benchmark RAVU_SOURCE_DIR, and the cloud helpers run
// Debian's own Python.
#pragma once

#define RAVU_PYTHON "/usr/bin/python3"
