// libFuzzer target: the command line of tarvo-bench (arguments split at zero
// bytes, after the program name). A command line is either options or a
// refusal.
#include "bench/bench_options.h"
#include "command_line.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments = ArgumentsFrom(data, size);
    arguments.insert(arguments.begin(), "tarvo-bench");
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);
    const tarvo_bench::ParsedCommandLine parsed =
        tarvo_bench::ParseCommandLine(static_cast<int>(arguments.size()), argv.data());
    if (parsed.options) {
        if (!parsed.error.empty() || parsed.options->runs < 1 ||
            (parsed.options->device && parsed.options->image)) {
            __builtin_trap();
        }
    }
    return 0;
}
