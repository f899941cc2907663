/*
 * Gives each test a fresh temporary directory, exported as DEVICE_ROOT, and resets the emulator
 * before and after it; teardown deletes the directory and clears the variable. Up makes the calls
 * in the order the emulator requires: pool configuration, pool init, then system init. FixtureDir
 * builds the stream fixtures once per process. LoggedCalls filters the emulator's call log by name
 * prefix.
 */
#include "media_emu_test_support.h"

#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "common/file_util.h"
#include "common/media_fixtures.h"
#include "platform/device_path.h"
#include "platform/media/mpi_emu.h"
#include "platform/media/mpi_sys.h"

namespace media_emu_test
{

void MediaEmuTest::SetUp()
{
    char tmpl[] = "/tmp/media-emu-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("DEVICE_ROOT", root_.c_str(), 1);
    mpi_emu_reset();
}

void MediaEmuTest::TearDown()
{
    mpi_emu_reset();
    std::filesystem::remove_all(root_);
    unsetenv("DEVICE_ROOT");
}

void MediaEmuTest::Up()
{
    VB_CONFIG_S cfg{};
    ASSERT_EQ(HI_MPI_VB_SetConfig(&cfg), 0);
    ASSERT_EQ(HI_MPI_VB_Init(), 0);
    ASSERT_EQ(HI_MPI_SYS_Init(), 0);
}

const std::string& FixtureDir()
{
    static const std::string dir = ravu_test::make_media_fixtures("media-fixtures", {"8000_mono.pcm"});
    return dir;
}

std::string ReadDeviceFile(const std::string& device_path)
{
    return ravu_test::read_file(plat_device_path(device_path));
}

std::vector<std::string> LoggedCalls(const std::string& prefix)
{
    std::vector<std::string> names;
    std::istringstream log(ReadDeviceFile(MPI_EMU_CALL_LOG));
    std::string line;
    const std::string key = "\"call\":\"";
    while (std::getline(log, line)) {
        const size_t a = line.find(key);
        if (a == std::string::npos) {
            // A line without the key fails the test but is skipped, so the names that did parse
            // are still returned.
            ADD_FAILURE() << "bad call log line: " << line;
            continue;
        }
        // The name runs from just after the key to the next quote: "call":"HI_MPI_RGN_Destroy"
        // yields HI_MPI_RGN_Destroy, which the prefix HI_MPI_RGN_ keeps.
        const std::string name = line.substr(a + key.size(), line.find('"', a + key.size()) - a - key.size());
        if (name.compare(0, prefix.size(), prefix) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

} // namespace media_emu_test
