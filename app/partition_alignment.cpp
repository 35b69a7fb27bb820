/*
 * Reads, plans and writes the move of an MBR entry: ReadMbrEntry gives start and count,
 * PlanAlignment computes new values without touching the buffer, and WriteMbrEntry stores them.
 * The caller must pass a k of 0 to 3 and a buffer that holds the whole table.
 */
#include "app/partition_alignment.h"

bool IsUsableSectorSize(std::uint32_t bytes) {
    return bytes != 0 && bytes % 512 == 0 && bytes <= kMaxLogicalSectorBytes;
}

namespace {

std::uint32_t LoadLe32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
           std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

void StoreLe32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::size_t EntryAt(int k) {
    return kMbrTableOffset + kMbrEntryBytes * static_cast<std::size_t>(k);
}

} // namespace

MbrEntryPlace ReadMbrEntry(std::span<const std::uint8_t> sectorZero, int k) {
    // Entry 1 begins at 446 + 16 = 462, so its start is at 470 and its count at 474.
    return {LoadLe32(sectorZero, EntryAt(k) + 8), LoadLe32(sectorZero, EntryAt(k) + 12)};
}

void WriteMbrEntry(std::span<std::uint8_t> sectorZero, int k, MbrEntryPlace place) {
    StoreLe32(sectorZero, EntryAt(k) + 8, place.start);
    StoreLe32(sectorZero, EntryAt(k) + 12, place.count);
}

AlignmentPlan PlanAlignment(MbrEntryPlace entry) {
    const std::uint32_t r = entry.start % 8;
    if (r == 0) {
        return {};
    }
    // A start of 63 gives r = 7 and shift = 1; a count of 1 would then leave nothing, hence
    // CannotMove.
    const std::uint32_t shift = 8 - r;
    // The end stays where it is; a start past 32 bits cannot be described.
    if (entry.count <= shift || entry.start > UINT32_MAX - shift) {
        return {AlignmentNeed::CannotMove, entry};
    }
    return {AlignmentNeed::Move, {entry.start + shift, entry.count - shift}};
}
