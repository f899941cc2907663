// links: rtc
// Control messages carry ids and tokens from the application and peers: with
// a live session in place, any text must be refused or carried out without
// leaving a field or buffer.
#include "rtc_engine_fuzz.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rtcfuzz::Engine engine;
    static const std::string kOffer =
        R"({"header":{"from":"app1","to":"dev1","sessionid":"s1","type":"offer"},"msg":{"sdp":"v=0","token":[]}})";
    ctx_set_signaling(engine.ctx(), kOffer.c_str(), static_cast<int>(kOffer.size()), nullptr);
    engine.pass();
    const std::string text(reinterpret_cast<const char*>(data), size);
    ctx_process_control(engine.ctx(), text.c_str(), static_cast<uint32_t>(text.size()));
    engine.pass();
    return 0;
}
