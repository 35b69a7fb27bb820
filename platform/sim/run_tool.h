#pragma once
// Runs an outside tool (mlabel, ntfslabel, losetup) with an argument vector,
// never through a shell: every argument reaches the tool as it is.

#include <string>
#include <vector>

namespace sim {

struct ToolRun {
    bool started = false;
    int exitCode = -1;  // valid when started and the tool exited normally
    std::string output; // standard output (standard error is discarded)
};

// `extraEnvironment` entries ("NAME=value") are added to this process's own.
// Standard input is /dev/null.
ToolRun RunTool(const std::vector<std::string>& argv,
                const std::vector<std::string>& extraEnvironment = {});

} // namespace sim
