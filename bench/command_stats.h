#pragma once
// What a run's device commands cost: how many of each kind were sent, the
// bytes they moved each way, and the time each one took (from sending it to
// its answer, as the sender sees it).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarvo_bench {

enum class CommandFlow { None, Out, In };

struct CommandStats {
    std::map<std::string, std::uint64_t> kinds; // "WRITE (10)" -> commands sent
    std::uint64_t bytesOut = 0;                 // moved to the device (completed commands)
    std::uint64_t bytesIn = 0;                  // moved from the device
    std::vector<double> outMs;                  // time of each command that sent data
    std::vector<double> inMs;                   // … that received data
    std::vector<double> otherMs;                // … that moved none
    double seconds = 0;                         // the command times added up

    void Add(const std::string& kind, CommandFlow flow, std::uint64_t bytes, double seconds);
    // Pools another run's commands into these.
    void Merge(const CommandStats& other);
    std::uint64_t count() const;
};

// The name of a SCSI command by its operation code ("WRITE (10)"), or
// "0xNN" for one this bench does not name.
std::string ScsiCommandName(std::uint8_t opcode);

// "WRITE (10) 1032, READ (10) 1024, READ CAPACITY (10) 2": most sent first.
std::string KindsText(const CommandStats& stats);

// Prints, each line starting with `prefix` ("" or "floor-"):
//   command-kinds: K          the last run's commands by kind
//   bytes-moved: N            the last run's bytes, both ways (and bytes-out, bytes-in)
//   command-seconds: S        the median over the runs of the command times added up
//   command-ms-min-median-max: A B C   every command of every run
//   write-ms-min-median-max, read-ms-min-median-max: the same for the
//                             commands that sent data (or, as BLKZEROOUT,
//                             wrote zeros) and those that received it;
//                             "none" when there were none
void PrintCommandStats(const char* prefix, const CommandStats& last,
                       const std::vector<CommandStats>& runs);

} // namespace tarvo_bench
