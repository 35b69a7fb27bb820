// libFuzzer target: mkntfs's output as the Linux format library turns it into
// progress commands, fed in pieces of the sizes the first bytes choose. A
// percentage is never above 100; a callback that asks to stop is obeyed.
#include "platform/linux/linux_system.h"
#include "platform/system.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

int stopAfter = 0; // callbacks before the one that asks to stop; -1: never

bool Callback(std::uint32_t command, std::uint32_t subAction, void* data) {
    if (subAction != 0) {
        __builtin_trap();
    }
    if (command == platform::kFormatProgress) {
        if (data == nullptr || *static_cast<const std::uint32_t*>(data) > 100) {
            __builtin_trap();
        }
    } else if (command != platform::kFormatStructureProgress) {
        __builtin_trap();
    }
    if (stopAfter < 0) {
        return true;
    }
    return stopAfter-- > 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    stopAfter = data[0] == 0xFF ? -1 : data[0];
    const std::size_t piece = data[1] == 0 ? size : data[1];
    std::string_view output(reinterpret_cast<const char*>(data + 2), size - 2);
    linuxbackend::MkntfsProgress progress(&Callback);
    bool going = true;
    while (!output.empty()) {
        const std::string_view part = output.substr(0, piece);
        output.remove_prefix(part.size());
        const bool keepGoing = progress.Feed(part);
        if (!going && keepGoing) {
            __builtin_trap(); // once stopped, stopped for good
        }
        going = keepGoing;
    }
    return 0;
}
