#pragma once
// tarvo-bench on a loop device through the Linux backend: the device is taken
// for a USB disk whose whole device is one volume.
//
// format --device: the format run on the volume, with --compare mkfs.fat
// (FAT32; -F 32 -S <block size> -s <our sectors per cluster>) or mkntfs
// (NTFS; -F -c 4096 -s <block size> -p 0, -Q when quick) on the same device,
// in the order of format_bench.h: nothing else writes the device before a
// run of ours has succeeded on it, and ours runs last, so the device is left
// holding our file system. Prints the lines of format_bench.h;
// image-allocated-kib is the backing file's allocation after our first run
// (before the peer wrote to it), left out when the kernel names no backing
// file that can be reached; peer-image-allocated-kib is left out (the peer
// writes to the file we wrote, so its figure would be the sum of both).
//
// verify --device: the verification pass of a full format (the volume read
// by the backend's Verify in 16 MiB pieces, as the writer does it) against
// `dd if=<device> of=/dev/null iflag=direct bs=16M`, alternating, and prints
//   outcome: success|failure     failure when a Verify call reported an error
//   bytes: N                     the volume's length (read whole by both)
//   seconds: S, rate-mib-s: R    our median time and bytes / that time
//   commands: N                  Verify calls of one pass
//   peak-rss-kib: K
//   peer-outcome: failure        only when a dd run failed
//   peer-seconds: S              dd's own copy time (median; its wall time
//                                when it reports none)
//   peer-wall-seconds: S         dd's wall time, starting it included
//   peer-rate-mib-s: R, peer-peak-rss-kib: K
//   ratio: R                     our rate / dd's rate (from dd's own time)

#include "bench/bench_options.h"

namespace tarvo_bench {

// Exit codes as RunFormatBench; 2 also when the device is refused.
int RunDeviceFormat(const Options& o);
int RunDeviceVerify(const Options& o);

} // namespace tarvo_bench
