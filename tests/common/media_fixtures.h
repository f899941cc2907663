// Media files made by tools/media_fixtures/make_media_fixtures.sh (ffmpeg): made
// once in a folder of the test's working directory, then reused by later runs.
// Test binaries share one folder of their build (RAVU_MEDIA_FIXTURES_DIR):
// the files are made once per build, not once per test folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "common/subprocess.h"

namespace ravu_test
{

// Absolute path of folder (relative to the working directory; the shared one
// when set), after making the files there unless every name in `needed` is
// already present.
inline std::string make_media_fixtures(const std::string& folder, std::initializer_list<const char*> needed)
{
#ifdef RAVU_MEDIA_FIXTURES_DIR
    const char* shared = RAVU_MEDIA_FIXTURES_DIR;
#else
    const char* shared = nullptr;
#endif
    const std::string d = std::filesystem::absolute(shared != nullptr ? shared : folder).string();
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
