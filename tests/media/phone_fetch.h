// The phone's side of a snapshot URL (tools/cloudsim/phone_fetch.py): an
// HTTPS GET to the local store, trusting the store's CA.
#pragma once

#include "cloud/cloud_peers.h"
#include "common/file_util.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"

#include <cstdlib>
#include <string>

namespace media_test
{

// Status of the phone's fetch of url; the body lands in *body.
inline int phone_fetch(const std::string& url, std::string* body)
{
    ravu_test::TempDir dir("/tmp/ravu_phone_");
    const std::string out = ravu_test::run_command(
        std::string(RAVU_PYTHON) + " " + cloudtest::tool("phone_fetch.py") + " '" + url + "' " +
        cloudtest::Pki::get().dir() + "/storage_ca1.pem " + dir.file("body"));
    *body = ravu_test::read_file(dir.file("body"));
    return std::atoi(out.c_str());
}

} // namespace media_test
