// Writes the eight overlay pictures the device makes in code as BMP files into
// a folder, to look at them or to seed the canvas fuzzer.
// Usage: write_osd_artwork <out-dir>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/media/osd_artwork.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <out-dir>\n", argv[0]);
        return 2;
    }
    static const char* const kNames[OSD_ART_NUM] = {"unlock_360p",   "unlock_720p", "linebusy_360p",
                                                    "linebusy_720p", "gate_360p",   "gate_720p",
                                                    "talking_360p",  "talking_720p"};
    std::filesystem::create_directories(argv[1]);
    for (int art = 0; art < OSD_ART_NUM; ++art) {
        HI_U32 size = 0;
        const HI_U8* bmp = OSD_GetArtwork(art, &size);
        const std::string path = std::string(argv[1]) + "/" + kNames[art] + ".bmp";
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bmp), static_cast<std::streamsize>(size));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
