// libFuzzer target: the bench loader on arbitrary text. A bench is loaded or
// refused with one message; nothing may escape as an exception, abort or
// overflow on the way.
#include "platform/sim/bench.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const sim::BenchLoad load = sim::LoadBenchText(text, "fuzz.json");
    if (load.bench.has_value() == !load.error.empty()) {
        __builtin_trap(); // exactly one of bench and message
    }
    return 0;
}
