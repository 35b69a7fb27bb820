#pragma once
// The format benchmark, whatever the target: our format run through the
// installed platform, the peer tool, alternating runs and the printed lines.
//
//   outcome: success|failure     the run's own verdict (failure when any run failed)
//   result: N                    the run's return value
//   progress: A B …              the distinct progress values seen, in order
//   seconds: S                   wall time of the format run (median)
//   peak-rss-kib: K              peak resident memory of this process
//   image-allocated-kib: A       allocated size of the disk image (or the loop
//                                device's backing file) afterwards; left out
//                                when there is no file to measure
//   commands: N                  device commands sent (SCSI requests and
//                                volume verifications)
//   bad-ranges: N, bad-sectors: N  what the last run's verification could
//                                not read (0 and 0 for a quick format)
//   box: TEXT                    each message box the run showed
// With --compare the peer formats the same size once a round, and then:
//   peer-outcome: failure        only when a peer run failed
//   peer-seconds: S, peer-peak-rss-kib: K, peer-image-allocated-kib: A,
//   ratio: R                     our seconds / the peer's seconds (medians)
// On a simulated bench each round is ours, then the peer on its own image.
// With --device the peer (and the floor) write the device ours formats: a
// first, untimed run of ours must succeed before anything else writes there,
// and each round is then the peer, the floor and the peer again (as far as
// they run), and ours last, so that ours and the floor both start from what
// the peer left and the device ends up holding our file system. When a run
// of ours fails, no later run of anything follows; when that was the first:
//   others-not-run: …            and no peer- or floor- lines
// With a floor (--device, FAT32), the floor clears the same sectors in the
// same pieces (floor_run.h):
//   floor-outcome: failure       only when a floor run failed
//   floor-seconds: S             median
//   floor-ratio: R               our seconds / the floor's seconds (medians)
// With each command timed (--device runs), the lines of command_stats.h for
// ours, and with "floor-" before them for the floor.
// Every timed run starts settled (fair_run.h), and at the end:
//   seconds-min-median-max: A B C, and peer- and floor- lines alike
//   load-before: L1 L5 L15, load-after: L1 L5 L15
//   reliability: reliable|unreliable (1-minute load above 2 before or after)
//   settle: what settling did (writeback waited for, page cache dropped)

#include "bench/bench_options.h"
#include "bench/command_stats.h"
#include "bench/counting_platform.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo_bench {

struct FormatRun {
    int result = 0;
    bool success = false;
    std::vector<int> progress;
    double seconds = 0;
    std::optional<std::uint64_t> allocatedKib;
    std::uint64_t commands = 0;
    std::vector<std::string> boxes;
    std::optional<CommandStats> commandStats; // when each command was timed
};

struct PeerFormatRun {
    bool ok = false;
    double seconds = 0;
    std::uint64_t peakRssKib = 0;
    std::optional<std::uint64_t> allocatedKib;
};

// Installs `counting` as the process's platform (it stays installed) and
// runs the FAT32 run (or the system format) on the volume with `letter`,
// timing it and sampling its progress. Message boxes are recorded and
// answered OK. allocatedKib is left to the caller.
FormatRun FormatThroughPlatform(const std::shared_ptr<CountingPlatform>& counting, char letter,
                                bool fat32, bool quick);

struct FloorFormatRun {
    bool ok = false;
    double seconds = 0;
    std::optional<CommandStats> commandStats;
};

using OurFormat = std::function<std::optional<FormatRun>(std::string* error)>;
using PeerFormat = std::function<PeerFormatRun()>;
using FloorFormat = std::function<FloorFormatRun()>;

// o.runs rounds of ours, the peer's (with --compare) and the floor's (when
// given; then the peer's again), in the order above, each run settled first;
// prints the lines. Exit code: 0 when
// every run of ours succeeded, 1 when one failed, 2 when a run could not be
// set up (the message on standard error).
int RunFormatBench(const Options& o, const OurFormat& ours, const PeerFormat& peer,
                   const FloorFormat& floor = {});

} // namespace tarvo_bench
