#include "media_emu_test_support.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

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
    static const std::string dir = [] {
        const std::string d = std::filesystem::absolute("media-fixtures").string();
        if (!std::filesystem::exists(d + "/8000_mono.pcm")) {
            int st = 0;
            RunCommand(std::string("sh ") + RAVU_SOURCE_DIR +
                           "/tools/media_fixtures/make_media_fixtures.sh " + d + " 2>&1",
                       &st);
            EXPECT_EQ(st, 0) << "ffmpeg could not make the fixture files";
        }
        return d;
    }();
    return dir;
}

std::string ReadHostFile(const std::string& host_path)
{
    std::ifstream in(host_path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ReadDeviceFile(const std::string& device_path)
{
    return ReadHostFile(plat_device_path(device_path));
}

std::string RunCommand(const std::string& cmd, int* status)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (status != nullptr) {
            *status = -1;
        }
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    const int st = pclose(p);
    if (status != nullptr) {
        *status = st;
    }
    return out;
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
            ADD_FAILURE() << "bad call log line: " << line;
            continue;
        }
        const std::string name = line.substr(a + key.size(), line.find('"', a + key.size()) - a - key.size());
        if (name.compare(0, prefix.size(), prefix) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

} // namespace media_emu_test
