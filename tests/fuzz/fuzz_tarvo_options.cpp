// libFuzzer target: the command line of tarvo (arguments split at zero
// bytes), and the --run steps it carries. A command line is either options
// that go together or a refusal that says why.
#include "app/run_script.h"
#include "app/tarvo_options.h"
#include "command_line.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TarvoOptions options;
    std::string error;
    if (!ParseTarvoOptions(ArgumentsFrom(data, size), &options, &error)) {
        if (error.empty()) {
            __builtin_trap();
        }
        return 0;
    }
    if (options.keepSerials && !options.benchOut) {
        __builtin_trap(); // --keep-serials only with --bench-out
    }
    if (options.run) {
        (void)ParseScript(*options.run);
    }
    return 0;
}
