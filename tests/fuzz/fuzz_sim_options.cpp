// libFuzzer target: the command line of tarvo-sim (arguments split at zero
// bytes), and the --run steps it carries, as the program's main reads them.
#include "app/run_script.h"
#include "app/sim_options.h"
#include "command_line.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SimOptions options;
    std::string error;
    if (!ParseSimOptions(ArgumentsFrom(data, size), &options, &error)) {
        if (error.empty()) {
            __builtin_trap(); // a refusal always says why
        }
        return 0;
    }
    if (!std::isfinite(options.timeScale) || options.timeScale < 0) {
        __builtin_trap();
    }
    if (options.run) {
        (void)ParseScript(*options.run);
    }
    return 0;
}
