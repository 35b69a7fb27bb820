#pragma once
// What makes the runs of one bench comparable: each timed run starts with the
// writeback of the one before it done and, as root, with an empty page cache;
// the load average is taken before and after; each side's times are given as
// minimum, median and maximum.

#include <optional>
#include <string>
#include <vector>

namespace tarvo_bench {

// The outcome of settling the machine before a timed run.
struct Settled {
    bool writebackDone = false;      // dirty and writeback pages fell below the limit in time
    bool cacheDropped = false;       // the page cache was dropped (root only)
    double seconds = 0;              // time spent settling
    unsigned long long dirtyKib = 0; // Dirty + Writeback when settling ended
};

// Flushes everything (sync: the previous run's writes are on the disk when it
// returns), waits until /proc/meminfo's Dirty + Writeback is at most
// `limitKib` (or `timeoutSeconds` passed), then drops the page cache when
// this process may (root). The limit is small beside the ~466 MiB a 2 TB run
// writes, but not zero: on a machine shared with other work, others' writes
// keep a few MiB dirty at any time.
Settled Settle(unsigned long long limitKib = 32768, double timeoutSeconds = 10);

// Dirty + Writeback in KiB from the text of /proc/meminfo; nullopt when
// neither line is there.
std::optional<unsigned long long> DirtyKibOf(const std::string& meminfo);

// The 1-, 5- and 15-minute load averages; nullopt when /proc/loadavg cannot
// be read.
struct LoadAverage {
    double one = 0, five = 0, fifteen = 0;
};
std::optional<LoadAverage> ReadLoadAverage();
std::optional<LoadAverage> LoadAverageOf(const std::string& loadavg);
std::string LoadText(const std::optional<LoadAverage>& load); // "1.23 0.80 0.41" or "unknown"

// A run is unreliable when the 1-minute load before or after it was above 2
// (the machine has two CPUs), or could not be read.
constexpr double kReliableLoad = 2.0;
bool Unreliable(const std::optional<LoadAverage>& before, const std::optional<LoadAverage>& after);

struct Spread {
    double min = 0, median = 0, max = 0;
};
Spread SpreadOf(const std::vector<double>& values);
// "0.412 0.430 0.470" (three digits after the point by default)
std::string SpreadText(const Spread& spread, int digits = 3);

} // namespace tarvo_bench
