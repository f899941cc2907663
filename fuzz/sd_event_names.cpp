// links: media base platform
// Names found on a card (day and event directories) and the ".info" text of
// an event: the first byte picks the parser, the rest is the input.
#include "media/stream_storage/ss_layout.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: {
        UINT_T start = 0;
        INT_T length = 0;
        ss_parse_event_name(text.c_str(), &start, &length);
        break;
    }
    case 1:
        ss_parse_fixed_number(text.c_str(), 2);
        ss_parse_fixed_number(text.c_str(), 4);
        break;
    default: {
        SS_EVENT_INFO_S info{};
        ss_info_parse(text.data(), static_cast<UINT_T>(text.size()), &info);
        break;
    }
    }
    return 0;
}
