// Media files made by tools/media_fixtures/make_media_fixtures.sh (ffmpeg): made
// once in a folder of the test's working directory, then reused by later runs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "common/subprocess.h"

namespace ravu_test
{

// Absolute path of folder (relative to the working directory), after making the
// files there unless every name in `needed` is already present.
inline std::string make_media_fixtures(const std::string& folder, std::initializer_list<const char*> needed)
{
    const std::string d = std::filesystem::absolute(folder).string();
    bool present = true;
    for (const char* name : needed) {
        present = present && std::filesystem::exists(d + "/" + name);
    }
    if (!present) {
        int rc = 0;
        run_command(std::string("sh ") + RAVU_SOURCE_DIR + "/tools/media_fixtures/make_media_fixtures.sh " +
                        d + " 2>&1",
                    &rc);
        EXPECT_EQ(rc, 0) << "ffmpeg could not make the media files in " << d;
    }
    return d;
}

} // namespace ravu_test
