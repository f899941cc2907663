// links: rtc
// Received signalling comes from peers over MQTT, the LAN and in band: the
// screening, a repeated-offer check, the worker's intake and the session
// writers must stay inside every field and buffer whatever the text. The input
// is handed over twice, so repeats and retransmits run too.
#include "rtc_engine_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rtcfuzz::Engine engine;
    const char* text = reinterpret_cast<const char*>(data);
    for (int round = 0; round < 2; ++round) {
        ctx_set_signaling(engine.ctx(), size == 0 ? "" : text, static_cast<int>(size), "user");
        engine.pass();
    }
    return 0;
}
