#pragma once
// The command line of tarvo and tarvo-sim: `list` and `format`. The program's
// main hands over the arguments from the subcommand on; the platform is made
// only once the command line is understood (so that --help needs no rights).

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class Platform;
}

namespace cli {

struct Program {
    std::string name;  // "tarvo" or "tarvo-sim", in front of every message
    std::string usage; // how the program is called before its subcommand
    // Subcommands are for a terminal or a script; started through pkexec
    // (which is for the window) they are refused.
    bool refuseUnderPkexec = false;
    // Makes and installs the platform; nullptr (and the message already
    // printed) when it cannot.
    std::function<std::shared_ptr<platform::Platform>()> makePlatform;
};

// Runs the subcommand in arguments[0] with the arguments after it; the exit
// code. Reads the confirmation from stdin.
int RunSubcommand(const Program& program, const std::vector<std::string>& arguments);

// Whether the program was started through pkexec.
bool StartedThroughPkexec();

} // namespace cli
