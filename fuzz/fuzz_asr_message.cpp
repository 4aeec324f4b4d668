// The recognizer's text frames, as a session receives them on its I/O thread.
#include <cstdint>
#include <string>

#include "asr_engine.h"
#include "fuzz_support.h"
#include "kv_param_base.h"
#include "ws_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zz_fuzz::quiet();
    auto vals = std::make_shared<ParamBase>();
    vals->set("_channel_id", "fuzz@speechrecog");
    vals->set("sample_rate", 8000);
    vals->set("bits_per_sample", 8);
    AsrEngine engine("");
    engine.set_vals(vals);
    // Frames arrive NUL-terminated from the transport.
    std::string msg(reinterpret_cast<const char*>(data), size);
    AsrEngine::on_message(&engine, msg.c_str(), msg.size(), FrameType::text);
    SentenceResult r;
    while (engine.get_result(r) && !r.empty()) {
    }
    return 0;
}
