#pragma once
// The MBR partition table in sector 0: the partitions the kernel's MSDOS
// parser makes of it (primaries and the logical partitions along the chain of
// extended boot records), read with libblkid's partition prober, and the
// exact bytes of a new sector 0, which are ours to build. The kernels this
// runs on may lack that parser, so the backend tells the kernel about
// partitions itself (partition_sync.h) from this reading.

#include "platform/storage.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace linuxbackend {

inline constexpr std::size_t kMbrTableOffset = 446;
inline constexpr std::size_t kMbrSignatureOffset = 440;
// The highest partition number read: 4 primaries and up to 128 logicals.
inline constexpr std::uint32_t kMaxPartitionNumber = 4 + 128;

struct MbrSlot {
    std::uint8_t boot = 0;
    std::uint8_t type = 0;
    std::uint32_t startLba = 0;
    std::uint32_t sectors = 0;
};

// A partition as the kernel numbers it; start and size in 512-byte units.
// An extended partition (the container of logical partitions) shows as a
// stub of one logical sector, at least two units, as the kernel makes it.
struct KernelPartition {
    std::uint32_t number = 0;
    std::uint64_t start512 = 0;
    std::uint64_t size512 = 0;
    std::uint8_t type = 0;
    bool bootIndicator = false;
};

// What a disk's table reads as. `error` (errno-style) when the disk could not
// be read; otherwise `partitions` is nullopt when the disk holds no MBR
// partition table (raw, GPT, or a file system's boot sector) and a list
// (possibly empty) ordered by number when it does.
struct MbrReading {
    int error = 0;
    std::optional<std::vector<KernelPartition>> partitions;
};

bool HasBootSignature(std::span<const std::uint8_t> sector);
// Raw without a signature or with boot indicators other than 0 and 0x80;
// Gpt with a protective 0xEE entry; Mbr otherwise (this is what sector 0
// claims to be; whether it reads as a partition table is MbrReading's call).
platform::PartitionStyle StyleOf(std::span<const std::uint8_t> sector0);
MbrSlot ReadSlot(std::span<const std::uint8_t> sector, int slot);
void WriteSlot(std::span<std::uint8_t> sector, int slot, const MbrSlot& entry, std::uint32_t heads,
               std::uint32_t sectorsPerTrack);
bool IsExtendedType(std::uint8_t type);

// The partitions of the disk (or disk image) open at `fd`, as the kernel's
// MSDOS parser numbers them, read with libblkid's partition prober from the
// device itself (the page cache is flushed first, so writes that went around
// it are seen). Bounded for any content: a loop in the chain of extended
// boot records ends the chain, partitions reaching past `diskSectors` and
// numbers above kMaxPartitionNumber are left out.
MbrReading ReadKernelPartitions(int fd, std::uint32_t sectorSize, std::uint64_t diskSectors);

// The same reading of a sector 0 held in memory (one about to be written), on
// a disk of `diskSectors` that is otherwise zeros: its primaries and extended
// stubs; logical partitions, which live in the extended boot records on the
// disk, are not in it.
MbrReading ReadKernelPartitionsOfSector(std::span<const std::uint8_t> sector0,
                                        std::uint32_t sectorSize, std::uint64_t diskSectors);

// True when both sectors hold the same extended partitions in the same slots
// (so the logical partitions behind them are the same ones on the disk).
bool SameExtendedPartitions(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Reads a logical block of the disk (sectorSize bytes) into the buffer.
using BlockReader = std::function<bool(std::uint64_t lba, std::span<std::uint8_t> out)>;

// Where a partition's type byte lives, for rewriting it: the table sector
// (logical block address) and the slot in it.
struct TableSlot {
    std::uint64_t lba = 0;
    int slot = 0;
};
// The slot that describes exactly `partition` (its start and size): slot
// number-1 of sector 0 for a primary; for a logical partition, the slot of
// the extended boot record that holds it, found along the chain of links
// from the extended partitions in sector 0 (each record visited once, at most
// kMaxPartitionNumber of them). nullopt when none describes it (the table
// changed) or a record could not be read.
std::optional<TableSlot> FindTableSlot(std::span<const std::uint8_t> sector0,
                                       std::uint32_t sectorSize, std::uint64_t diskSectors,
                                       const BlockReader& read, const KernelPartition& partition);

// Builds sector 0 of a drive layout over the previous sector 0 (boot code and
// slots without `rewrite` kept). Entries must lie on whole sectors inside the
// disk and within 32-bit LBA, and may not overlap; nullopt when one does not.
std::optional<std::vector<std::uint8_t>>
BuildLayoutSector(std::span<const std::uint8_t> previous, const platform::DriveLayout& layout,
                  std::uint32_t sectorSize, std::uint64_t diskSectors, std::uint32_t heads,
                  std::uint32_t sectorsPerTrack);

} // namespace linuxbackend
