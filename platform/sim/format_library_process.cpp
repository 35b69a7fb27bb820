/*
 * Picks the first usable program path from a list, and runs a program through the shared runner,
 * folding the outcome into one optional exit status.
 */
#include "platform/sim/format_library_process.h"

#include "platform/linux/process_runner.h"

#include <unistd.h>

namespace sim {

std::string FindExecutable(const std::vector<std::string>& candidates) {
    for (const std::string& path : candidates) {
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return {};
}

std::optional<int> RunProgram(const std::vector<std::string>& argv,
                              const std::function<void(std::string_view)>& onOutput,
                              const std::vector<std::string>& extraEnvironment) {
    linuxbackend::ToolOptions options;
    options.onOutput = onOutput;
    options.environment = extraEnvironment;
    const linuxbackend::ToolRun run = linuxbackend::RunTool(argv, options);
    // A negative exit code becomes nullopt, while a program that ran and failed with status 1
    // still returns 1.
    if (!run.started || run.exitCode < 0) {
        return std::nullopt;
    }
    return run.exitCode;
}

} // namespace sim
