#pragma once
// The checks of a bench that need the whole of it: unique ids, references
// between disks, devices, holders and faults, partitions that fit their disk
// and do not overlap, drive letters used once. A problem is thrown as
// bench_json::BenchProblem with its place; LoadBenchText turns it into the
// refusal message.

#include "platform/sim/bench.h"

namespace sim {

void CheckBench(const Bench& bench);

// Largest disk the machine emulates: 16 TiB.
inline constexpr std::uint64_t kMaxDiskBytes = std::uint64_t{1} << 44;

} // namespace sim
