// Helpers shared by the P2P library tests.
#pragma once

#include "common/file_util.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"

namespace p2ptest
{

// A temporary folder of the P2P tests, removed with everything in it at the end of the scope.
class TempDir : public ravu_test::TempDir
{
public:
    TempDir() : ravu_test::TempDir("/tmp/p2p-test-") {}
};

} // namespace p2ptest
