#pragma once
// The move of an MBR partition to the next multiple of eight sectors: its
// start goes forward to the multiple of 8 and its end stays where it was, so
// the sector count shrinks by the same amount (start 63, count 1 000 000
// become start 64, count 999 999).

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t kMbrTableOffset = 446;
inline constexpr std::size_t kMbrEntryBytes = 16;
inline constexpr std::size_t kSectorZeroMinBuffer = 4096;
// Sector 0 is read and written in the drive's logical sector size. A size of
// 0, one that is not a multiple of 512 or one above 64 KiB is no real
// sector: the drive's IDENTIFY data is outside input.
inline constexpr std::uint32_t kMaxLogicalSectorBytes = 65536;

bool IsUsableSectorSize(std::uint32_t bytes);

struct MbrEntryPlace {
    std::uint32_t start = 0; // starting LBA
    std::uint32_t count = 0; // sector count
};

// Entry k (0 to 3) of the table in a sector 0 of at least 512 bytes.
MbrEntryPlace ReadMbrEntry(std::span<const std::uint8_t> sectorZero, int k);
// Stores start and count of entry k; its other fields are left as they are.
void WriteMbrEntry(std::span<std::uint8_t> sectorZero, int k, MbrEntryPlace place);

enum class AlignmentNeed {
    Aligned,   // the start is a multiple of 8: nothing to do
    Move,      // `moved` is where the entry goes
    CannotMove // the partition is too small to lose the sectors in front of the multiple of 8
};
struct AlignmentPlan {
    AlignmentNeed need = AlignmentNeed::Aligned;
    MbrEntryPlace moved;
};
AlignmentPlan PlanAlignment(MbrEntryPlace entry);
