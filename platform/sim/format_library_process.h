#pragma once
// Runs an external program with an argument vector (never through a shell),
// stdin from /dev/null, stdout and stderr into one pipe that is handed to a
// function as it arrives. The environment is reduced to PATH and LC_ALL=C so
// that the program's messages are the untranslated ones. A thin form of the
// backends' one program runner (platform/linux/process_runner.h), for the
// machine and the tests that check its images with outside tools.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// The program's exit status, or nullopt when it could not be started or did
// not exit normally. argv[0] is an absolute path or a tool name.
// extraEnvironment entries ("NAME=value") are added to PATH and LC_ALL.
std::optional<int> RunProgram(const std::vector<std::string>& argv,
                              const std::function<void(std::string_view)>& onOutput,
                              const std::vector<std::string>& extraEnvironment = {});

// The first of the candidate paths that is an executable file; empty if none.
std::string FindExecutable(const std::vector<std::string>& candidates);

} // namespace sim
