#pragma once
// Runs a system tool (mkntfs, fatlabel, ntfslabel) from an argument vector,
// never through a shell: labels and device paths are arguments of their own.
// The tool is looked up in the system directories only (/usr/sbin, /sbin,
// /usr/bin, /bin) and runs with a fixed environment (that PATH, LC_ALL=C, so
// its messages are the untranslated ones the progress parser knows).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linuxbackend {

// The absolute path of a tool in the system directories, or nullopt.
std::optional<std::string> FindTool(const std::string& name);

struct ToolRun {
    bool started = false; // false: the tool could not be started (error holds errno)
    int exitCode = -1;    // the exit status; -1 when it ended by a signal
    int error = 0;
};

// Runs argv[0] (a name looked up with FindTool) with the other arguments;
// standard output and error go to `onOutput` as they come. When `keepGoing`
// returns false the tool is stopped (SIGTERM) and waited for.
ToolRun RunTool(const std::vector<std::string>& argv,
                const std::function<void(std::string_view)>& onOutput,
                const std::function<bool()>& keepGoing = {});

} // namespace linuxbackend
