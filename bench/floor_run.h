#pragma once
// The floor of a quick FAT32 format on a block device: the plainest program
// doing the engine's clearing with the same pieces — for each piece of
// `pieceBytes`, a BLKZEROOUT and an O_DIRECT read of the same blocks, checked
// to be zero — and nothing else. What the engine does beyond that is its own
// cost. On a disk that takes SCSI commands (a USB disk) the floor sends them
// as the engine does: a WRITE (10) of zeros and a READ (10) per piece.

#include "bench/command_stats.h"

#include <cstdint>
#include <string>

namespace tarvo_bench {

struct FloorRun {
    bool ok = false;
    double seconds = 0;       // opening the device included
    std::uint64_t pieces = 0; // pieces cleared and read back
    std::string error;        // why it failed
    CommandStats commands;    // each command (or system call) sent, timed
};

// "" when `device` can be opened exclusively (nobody has it mounted or holds
// it so), else why not, naming it. Tried and closed again at once.
std::string DeviceInUse(const std::string& device);

// Clears the blocks [first, first + count) of `device` (block size
// `blockBytes`, a power of two of at least 512 bytes, dividing `pieceBytes`).
// The device is opened exclusively, as our run opens its volume: a device
// that is mounted or held by another program is refused, and nothing is
// written.
FloorRun RunFloor(const std::string& device, std::uint32_t blockBytes, std::uint64_t first,
                  std::uint64_t count, std::uint32_t pieceBytes = 65536);

// The same through SG_IO on the whole disk `disk` ("/dev/sdb"): for each
// piece a WRITE (10) of zeros and a READ (10) of the same blocks, checked to
// be zero. Blocks are the disk's logical blocks; `first` counts from the
// start of the disk. `volume`, the partition cleared ("/dev/sdb1"), is held
// exclusively throughout (refused as RunFloor refuses).
FloorRun RunScsiFloor(const std::string& disk, const std::string& volume, std::uint32_t blockBytes,
                      std::uint64_t first, std::uint64_t count, std::uint32_t pieceBytes = 65536);

} // namespace tarvo_bench
