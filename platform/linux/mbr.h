#pragma once
// The MBR partition table in sector 0 (and the extended boot records of
// logical partitions), and the partitions the kernel's MSDOS parser would make
// of it. The kernels this runs on may lack that parser, so the backend tells
// the kernel about partitions itself (partition_sync.h) from this reading.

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

struct MbrSlot {
    std::uint8_t boot = 0;
    std::uint8_t type = 0;
    std::uint32_t startLba = 0;
    std::uint32_t sectors = 0;
};

// A partition as the kernel numbers it; start and size in 512-byte units.
struct KernelPartition {
    std::uint32_t number = 0;
    std::uint64_t start512 = 0;
    std::uint64_t size512 = 0;
    // Where its type byte lives: the sector (logical block address) of the
    // table and the slot in it.
    std::uint64_t tableLba = 0;
    int slot = 0;
    std::uint8_t type = 0;
    bool bootIndicator = false;
};

bool HasBootSignature(std::span<const std::uint8_t> sector);
// Raw without a signature or with boot indicators other than 0 and 0x80;
// Gpt with a protective 0xEE entry; Mbr otherwise.
platform::PartitionStyle StyleOf(std::span<const std::uint8_t> sector0);
MbrSlot ReadSlot(std::span<const std::uint8_t> sector, int slot);
void WriteSlot(std::span<std::uint8_t> sector, int slot, const MbrSlot& entry, std::uint32_t heads,
               std::uint32_t sectorsPerTrack);
bool IsExtendedType(std::uint8_t type);

// Reads a logical block of the disk (sectorSize bytes) into the buffer.
using BlockReader = std::function<bool(std::uint64_t lba, std::span<std::uint8_t> out)>;

// The partitions the kernel's MSDOS parser makes of the table: primaries 1-4
// by slot, the extended container as a stub, logicals from 5 along the EBR
// chain. nullopt when sector 0 holds no MBR (raw or GPT); an empty list for an
// MBR without entries.
std::optional<std::vector<KernelPartition>>
KernelPartitionsOf(std::span<const std::uint8_t> sector0, std::uint32_t sectorSize,
                   std::uint64_t diskSectors, const BlockReader& read);

// Builds sector 0 of a drive layout over the previous sector 0 (boot code and
// slots without `rewrite` kept). Entries must lie on whole sectors inside the
// disk and within 32-bit LBA; nullopt (and errno-style code EINVAL in *error)
// when one does not.
std::optional<std::vector<std::uint8_t>>
BuildLayoutSector(std::span<const std::uint8_t> previous, const platform::DriveLayout& layout,
                  std::uint32_t sectorSize, std::uint64_t diskSectors, std::uint32_t heads,
                  std::uint32_t sectorsPerTrack);

} // namespace linuxbackend
