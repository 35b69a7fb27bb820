#pragma once
// Partition tables in a disk's first sectors: reading the MBR (and a GPT
// behind a protective MBR) into partitions, and building the sectors of an
// MBR or a GPT. Input bytes come from an image anyone may have written, so
// every field is checked before it is used.

#include "platform/storage.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace sim {

struct TablePartition {
    std::uint32_t number = 0; // 1-based
    std::uint64_t start = 0;  // sectors
    std::uint64_t sectors = 0;
    std::uint8_t type = 0; // MBR type byte; 0 on GPT
    bool boot = false;
};

struct PartitionTable {
    platform::PartitionStyle style = platform::PartitionStyle::Raw;
    std::uint32_t signature = 0; // MBR disk signature
    std::vector<TablePartition> partitions;
};

// Reads blocks of the disk: (lba, buffer) → false on error.
using BlockReader = std::function<bool(std::uint64_t lba, std::span<std::uint8_t> out)>;

// Reads the table of a disk with `sectors` sectors of `sectorBytes`. Style Raw
// when sector 0 carries no valid MBR. Partitions that do not fit the disk,
// extended containers and empty slots are left out.
PartitionTable ReadPartitionTable(const BlockReader& read, std::uint64_t sectors,
                                  std::uint32_t sectorBytes);

// CHS bytes (head, sector|cylinder high bits, cylinder low) of an LBA;
// FE FF FF past the reach of CHS.
void EncodeChs(std::uint64_t lba, std::uint32_t heads, std::uint32_t sectorsPerTrack,
               std::uint8_t out[3]);

// Fills one 16-byte MBR entry.
void EncodeMbrEntry(const TablePartition& p, std::uint32_t heads, std::uint32_t sectorsPerTrack,
                    std::span<std::uint8_t, 16> entry);

// The first sectors of a new GPT disk (protective MBR, header, entries) and
// the backup at its end: (lba, bytes) pieces to write.
struct TableWrite {
    std::uint64_t lba = 0;
    std::vector<std::uint8_t> bytes;
};
std::vector<TableWrite> BuildGpt(const std::vector<TablePartition>& partitions,
                                 std::uint64_t sectors, std::uint32_t sectorBytes,
                                 std::uint32_t heads, std::uint32_t sectorsPerTrack);
// Sector 0 of a new MBR disk with the partitions given.
std::vector<std::uint8_t> BuildMbr(const std::vector<TablePartition>& partitions,
                                   std::uint32_t signature, std::uint32_t sectorBytes,
                                   std::uint32_t heads, std::uint32_t sectorsPerTrack);

std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

inline std::uint32_t LoadLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t LoadLe64(const std::uint8_t* p) {
    return LoadLe32(p) | (static_cast<std::uint64_t>(LoadLe32(p + 4)) << 32);
}
inline void StoreLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
inline void StoreLe64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

} // namespace sim
