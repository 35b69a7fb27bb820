#pragma once
// `format DISK ...`: the window's format job run from a terminal or a
// script, with the command line's refusals (not a Halvern disk, a volume in
// use, a cluster size that does not fit, not confirmed), its confirmation,
// its progress and the stop path on Ctrl-C and SIGTERM.

#include "cli/cli_options.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace cli {

struct Console {
    std::ostream& out;        // results and JSON lines
    std::ostream& err;        // messages, the confirmation and the bar
    std::istream& in;         // the answer to the confirmation
    bool inTerminal = false;  // `in` is a terminal: the question can be asked
    bool errTerminal = false; // `err` is a terminal: --progress auto shows the bar
    std::string program;      // "tarvo" or "tarvo-sim", in front of messages
};

int RunFormat(const FormatOptions& options, Console& console);

// The FAT32 cluster sizes (powers of two from 512 bytes or the sector size up
// to 64 KiB) that give a valid layout of a partition of `length` bytes from
// `startingOffset` on a disk of `bytesPerSector`-byte sectors.
std::vector<std::uint32_t> AllowedClusterSizes(std::int64_t length, std::int64_t startingOffset,
                                               std::uint32_t bytesPerSector);

} // namespace cli
