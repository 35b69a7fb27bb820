// libFuzzer target: the steps of `tarvo-sim --run`. A script is either a list
// of steps or one message naming the step that is wrong.
#include "app/run_script.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ParsedScript parsed = ParseScript(text);
    if (!parsed.error.empty() && !parsed.steps.empty()) {
        __builtin_trap();
    }
    int number = 0;
    for (const ScriptStep& step : parsed.steps) {
        if (step.number != ++number || step.text.empty() ||
            text.find(step.text) == std::string_view::npos ||
            step.text.find(';') != std::string::npos) {
            __builtin_trap();
        }
        if (step.kind == ScriptStep::Kind::Device && step.deviceIndex < 0) {
            __builtin_trap();
        }
    }
    return 0;
}
