// libFuzzer target: mkntfs's output as both format libraries (the Linux one
// and the simulated one) turn it into progress commands, fed in pieces of the
// size the first byte chooses.
// Percentages never go above 100, and the same output gives the same commands
// whatever the pieces.
#include "platform/linux/mkntfs_progress.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

// The commands as numbers: 0..100 for a percentage, 1000 for a notice.
std::vector<std::uint32_t> Commands(std::string_view output, std::size_t piece) {
    std::vector<std::uint32_t> commands;
    linuxbackend::MkntfsProgress parser(
        [&](std::uint32_t percent) {
            if (percent > 100) {
                __builtin_trap();
            }
            commands.push_back(percent);
        },
        [&] { commands.push_back(1000); });
    while (!output.empty()) {
        const std::string_view part = output.substr(0, piece);
        output.remove_prefix(part.size());
        parser.Feed(part);
    }
    parser.Finish();
    return commands;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t piece = data[0] == 0 ? 1 : data[0];
    const std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
    if (Commands(output, piece) != Commands(output, output.size() + 1)) {
        __builtin_trap();
    }
    return 0;
}
