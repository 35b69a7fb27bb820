#pragma once
// Command line of tarvo-sim:
//   tarvo-sim [--bench FILE] [--state DIR] [--time-scale F] [--run STEPS]
// Without --bench the built-in bench is used; without --state the images
// live in $XDG_STATE_HOME/tarvo-sim (or ~/.local/state/tarvo-sim).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct SimOptions {
    std::optional<std::filesystem::path> benchFile;
    std::filesystem::path stateDir;
    double timeScale = 1.0;
    std::optional<std::string> run;
    bool help = false;
};

inline constexpr const char* kSimUsage =
    "usage: tarvo-sim [--bench FILE] [--state DIR] [--time-scale F] [--run STEPS]\n"
    "  --bench FILE      the simulated machine (default: the built-in bench)\n"
    "  --state DIR       where the disk images live (default: $XDG_STATE_HOME/tarvo-sim)\n"
    "  --time-scale F    multiplies the program's fixed waits (F >= 0, default 1)\n"
    "  --run STEPS       drive the window from ';'-separated steps and exit\n"
    "steps: device N | drive TEXT | fs NTFS|FAT32 | label TEXT | quick on|off | refresh |\n"
    "       start | answer OK|Cancel|Yes|No | wait | shot FILE | close | plug ID | unplug ID\n";

// The folder for the images when --state is not given; empty when neither
// XDG_STATE_HOME nor HOME is set.
std::filesystem::path DefaultStateDir();

// Parses the arguments after the program name. false and a message on a
// mistake; `options.help` is set for --help.
bool ParseSimOptions(const std::vector<std::string>& arguments, SimOptions* options,
                     std::string* error);
