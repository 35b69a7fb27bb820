#pragma once
// The checks of a bench that need the whole of it: unique ids, references
// between disks, devices, holders and faults, partitions that fit their disk
// and do not overlap, drive letters used once. A problem is thrown as
// bench_json::BenchProblem with its place; LoadBenchText turns it into the
// refusal message.

#include "platform/sim/bench.h"

namespace sim {

// Faults are checked against the operations `program` fires.
void CheckBench(const Bench& bench, BenchProgram program);

// The problem with an existing image `path` for `disk`, or "" when there is
// none: an image shorter than its disk is refused (naming it and both sizes),
// unless the image's file system cannot hold a file of the disk's length (a
// disk near 16 TiB on ext4), whose last sectors then read as zeros.
std::string ShortImageProblem(const std::filesystem::path& path, const DiskDesc& disk);

// Largest disk the machine emulates: 16 TiB.
inline constexpr std::uint64_t kMaxDiskBytes = std::uint64_t{1} << 44;

} // namespace sim
