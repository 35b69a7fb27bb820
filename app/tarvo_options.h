#pragma once
// Command line of tarvo:
//   tarvo [--run STEPS]
//   tarvo --diagnose [--bench-out FILE [--keep-serials]]
//   tarvo --help | --version

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct TarvoOptions {
    std::optional<std::string> run;
    bool diagnose = false;
    std::optional<std::filesystem::path> benchOut;
    bool keepSerials = false;
    bool help = false;
    bool version = false;
};

inline constexpr const char* kTarvoUsage =
    "usage: tarvo [--run STEPS]\n"
    "       tarvo --diagnose [--bench-out FILE [--keep-serials]]\n"
    "       tarvo --help | --version\n"
    "The Halvern Format Utility: formats Halvern external USB hard disks.\n"
    "Start it with the right to open disks: pkexec tarvo (or sudo tarvo).\n"
    "  --run STEPS       drive the window from ';'-separated steps and exit (the steps\n"
    "                    of tarvo-sim --help, without plug and unplug)\n"
    "  --diagnose        no window: print, for every USB mass-storage device, whether\n"
    "                    the window lists it and why not\n"
    "  --bench-out FILE  with --diagnose: also write a bench file that reproduces this\n"
    "                    machine for tarvo-sim (no user data; serial numbers replaced)\n"
    "  --keep-serials    with --bench-out: keep the real serial numbers\n"
    "  -h, --help        print this text and exit\n"
    "  -v, --version     print the version and exit\n";

// The option of `options` that is refused when pkexec started the program
// (--run: it runs unattended and answers the format warning itself;
// --bench-out: it writes a file where the caller says); empty when none is.
std::string OptionRefusedThroughPkexec(const TarvoOptions& options);

// Parses the arguments after the program name. false and a message on a
// mistake, options that do not go together included.
bool ParseTarvoOptions(const std::vector<std::string>& arguments, TarvoOptions* options,
                       std::string* error);
