#pragma once
// Command line of tarvo-sim:
//   tarvo-sim [--bench FILE] [--state DIR] [--time-scale F] [--run STEPS]
//   tarvo-sim --help | --version
// Without --bench the built-in bench is used; without --state the images
// live in $XDG_STATE_HOME/tarvo-sim (or ~/.local/state/tarvo-sim).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class CTarvoDlg;

struct SimOptions {
    std::optional<std::filesystem::path> benchFile;
    std::filesystem::path stateDir; // always absolute
    double timeScale = 1.0;
    std::optional<std::string> run;
    bool help = false;
    bool version = false;
};

// The largest --time-scale: the longest fixed wait the machine can be asked
// for (2^32 - 1 ms) times the scale must still fit the steady clock's count
// of nanoseconds.
inline constexpr double kMaxTimeScale = 2147;

inline constexpr const char* kSimUsage =
    "usage: tarvo-sim [--bench FILE] [--state DIR] [--time-scale F] [--run STEPS]\n"
    "       tarvo-sim --help | --version\n"
    "The Halvern Format Utility's window on a simulated machine.\n"
    "  --bench FILE      the simulated machine (default: the built-in bench)\n"
    "  --state DIR       where the disk images live (default: $XDG_STATE_HOME/tarvo-sim)\n"
    "  --time-scale F    multiplies the program's fixed waits (0 <= F <= 2147, default 1)\n"
    "  --run STEPS       drive the window from ';'-separated steps and exit\n"
    "  -h, --help        print this text and exit\n"
    "  -v, --version     print the version and exit\n"
    "steps: device N (N counts the device list's entries from 0) | drive TEXT |\n"
    "       fs NTFS|FAT32 | label TEXT | quick on|off | refresh | start |\n"
    "       answer OK|Cancel|Yes|No | wait | shot FILE | close | plug ID | unplug ID\n"
    "Without a display, give --run (the window then runs offscreen).\n";

// The folder for the images when --state is not given; empty when neither
// XDG_STATE_HOME nor HOME is set.
std::filesystem::path DefaultStateDir();

// Parses the arguments after the program name. false and a message on a
// mistake; `options.help` is set for --help, `options.version` for --version.
// A relative --state is taken from the current folder.
bool ParseSimOptions(const std::vector<std::string>& arguments, SimOptions* options,
                     std::string* error);

// Whether a window can be shown: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM
// is set.
bool HasDisplay();

// The window title of tarvo-sim: the utility's caption and that it runs on a
// simulated machine.
void MarkAsSimulated(CTarvoDlg& dialog);
