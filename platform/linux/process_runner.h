#pragma once
// Runs a system tool (mkntfs, fatlabel, ntfslabel, losetup) from an argument
// vector, never through a shell: labels and device paths are arguments of
// their own. The one way both backends start a program.
//
// The tool runs with a fixed environment (PATH of the system directories,
// LC_ALL=C, so its messages are the untranslated ones the progress parser
// knows, plus any entries the caller adds), standard input from /dev/null,
// the default signal mask and dispositions, in a process group of its own
// (a terminal's Ctrl-C reaches the program, which ends the tool in order). It is killed when the
// thread that started it ends (and so when this process ends, also by kill -9): no tool outlives
// the run that started it. Any thread may call these; RunTool blocks until the tool has ended.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linuxbackend {

// The absolute path of a tool in the system directories (/usr/sbin, /sbin,
// /usr/bin, /bin), or nullopt. A name with a '/' is never looked up.
std::optional<std::string> FindTool(const std::string& name);

struct ToolRun {
    bool started = false; // false: the tool could not be started (error holds errno)
    bool stopped = false; // keepGoing asked to stop it, and it was ended
    int exitCode = -1;    // the exit status; -1 when it ended by a signal
    int error = 0;
};

struct ToolOptions {
    // Standard output (and standard error, unless `discardErrors`) as it comes.
    std::function<void(std::string_view)> onOutput;
    bool discardErrors = false;
    // Asked at least every `pollInterval` while the tool runs; when it
    // returns false the tool gets SIGTERM, and SIGKILL after `killAfter`,
    // and is waited for.
    std::function<bool()> keepGoing;
    std::chrono::milliseconds pollInterval{50};
    std::chrono::milliseconds killAfter{500};
    // "NAME=value" entries added to the fixed environment.
    std::vector<std::string> environment;
    // A descriptor the tool receives as its descriptor 3 ("/dev/fd/3").
    int passDescriptor = -1;
};

// Runs argv[0] (a name looked up with FindTool, or an absolute path of an
// executable file) with the other arguments.
ToolRun RunTool(const std::vector<std::string>& argv, const ToolOptions& options);
ToolRun RunTool(const std::vector<std::string>& argv,
                const std::function<void(std::string_view)>& onOutput,
                const std::function<bool()>& keepGoing = {});

} // namespace linuxbackend
