#include "platform/linux/mbr.h"

#include <algorithm>
#include <set>

namespace linuxbackend {

namespace {

std::uint32_t Le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) |
           (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

void PutLe32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void PutChs(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t lba, std::uint32_t heads,
            std::uint32_t sectorsPerTrack) {
    if (heads == 0 || sectorsPerTrack == 0) {
        heads = 255;
        sectorsPerTrack = 63;
    }
    std::uint64_t cylinder = lba / (static_cast<std::uint64_t>(heads) * sectorsPerTrack);
    std::uint32_t head = static_cast<std::uint32_t>((lba / sectorsPerTrack) % heads);
    std::uint32_t sector = static_cast<std::uint32_t>(lba % sectorsPerTrack) + 1;
    if (cylinder > 1023) {
        cylinder = 1023;
        head = 254;
        sector = 63;
    }
    bytes[at] = static_cast<std::uint8_t>(head);
    bytes[at + 1] = static_cast<std::uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
    bytes[at + 2] = static_cast<std::uint8_t>(cylinder & 0xFF);
}

bool ValidBootIndicators(std::span<const std::uint8_t> sector) {
    for (int slot = 0; slot < 4; ++slot) {
        const std::uint8_t boot = sector[kMbrTableOffset + 16 * static_cast<std::size_t>(slot)];
        if (boot != 0 && boot != 0x80) {
            return false;
        }
    }
    return true;
}

} // namespace

bool HasBootSignature(std::span<const std::uint8_t> sector) {
    return sector.size() >= 512 && sector[510] == 0x55 && sector[511] == 0xAA;
}

platform::PartitionStyle StyleOf(std::span<const std::uint8_t> sector0) {
    if (!HasBootSignature(sector0) || !ValidBootIndicators(sector0)) {
        return platform::PartitionStyle::Raw;
    }
    for (int slot = 0; slot < 4; ++slot) {
        if (ReadSlot(sector0, slot).type == 0xEE) {
            return platform::PartitionStyle::Gpt;
        }
    }
    return platform::PartitionStyle::Mbr;
}

MbrSlot ReadSlot(std::span<const std::uint8_t> sector, int slot) {
    const std::size_t at = kMbrTableOffset + 16 * static_cast<std::size_t>(slot);
    MbrSlot entry;
    entry.boot = sector[at];
    entry.type = sector[at + 4];
    entry.startLba = Le32(sector, at + 8);
    entry.sectors = Le32(sector, at + 12);
    return entry;
}

void WriteSlot(std::span<std::uint8_t> sector, int slot, const MbrSlot& entry, std::uint32_t heads,
               std::uint32_t sectorsPerTrack) {
    const std::size_t at = kMbrTableOffset + 16 * static_cast<std::size_t>(slot);
    std::fill(sector.begin() + static_cast<std::ptrdiff_t>(at),
              sector.begin() + static_cast<std::ptrdiff_t>(at + 16), 0);
    if (entry.sectors == 0) {
        return; // an empty slot is all zero
    }
    sector[at] = entry.boot;
    PutChs(sector, at + 1, entry.startLba, heads, sectorsPerTrack);
    sector[at + 4] = entry.type;
    PutChs(sector, at + 5, static_cast<std::uint64_t>(entry.startLba) + entry.sectors - 1, heads,
           sectorsPerTrack);
    PutLe32(sector, at + 8, entry.startLba);
    PutLe32(sector, at + 12, entry.sectors);
}

bool IsExtendedType(std::uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

std::optional<std::vector<KernelPartition>>
KernelPartitionsOf(std::span<const std::uint8_t> sector0, std::uint32_t sectorSize,
                   std::uint64_t diskSectors, const BlockReader& read) {
    if (StyleOf(sector0) != platform::PartitionStyle::Mbr || sectorSize < 512) {
        return std::nullopt;
    }
    const std::uint64_t unit = sectorSize / 512; // 512-byte units per logical sector
    std::vector<KernelPartition> out;
    std::optional<MbrSlot> extended;
    for (int slot = 0; slot < 4; ++slot) {
        const MbrSlot entry = ReadSlot(sector0, slot);
        if (entry.sectors == 0) {
            continue;
        }
        KernelPartition partition;
        partition.number = static_cast<std::uint32_t>(slot + 1);
        partition.start512 = entry.startLba * unit;
        partition.size512 = static_cast<std::uint64_t>(entry.sectors) * unit;
        partition.tableLba = 0;
        partition.slot = slot;
        partition.type = entry.type;
        partition.bootIndicator = entry.boot == 0x80;
        if (IsExtendedType(entry.type)) {
            // The container shows as a stub of one logical sector (at least
            // two 512-byte units), as the kernel's parser makes it.
            partition.size512 =
                std::min<std::uint64_t>(partition.size512, std::max<std::uint64_t>(unit, 2));
            if (!extended) {
                extended = entry;
            }
        }
        out.push_back(partition);
    }

    // Logical partitions along the chain of extended boot records.
    std::vector<std::uint8_t> ebr(sectorSize);
    std::set<std::uint64_t> visited;
    std::uint64_t ebrLba = extended ? extended->startLba : 0;
    std::uint32_t number = 5;
    while (extended && number < 5 + 128) {
        if (ebrLba == 0 || ebrLba >= diskSectors || !visited.insert(ebrLba).second) {
            break;
        }
        if (!read(ebrLba, ebr) || !HasBootSignature(ebr)) {
            break;
        }
        std::optional<MbrSlot> next;
        for (int slot = 0; slot < 4; ++slot) {
            const MbrSlot entry = ReadSlot(ebr, slot);
            if (entry.sectors == 0) {
                continue;
            }
            if (IsExtendedType(entry.type)) {
                if (!next) {
                    next = entry;
                }
                continue;
            }
            KernelPartition partition;
            partition.number = number++;
            partition.start512 = (ebrLba + entry.startLba) * unit;
            partition.size512 = static_cast<std::uint64_t>(entry.sectors) * unit;
            partition.tableLba = ebrLba;
            partition.slot = slot;
            partition.type = entry.type;
            partition.bootIndicator = entry.boot == 0x80;
            out.push_back(partition);
        }
        if (!next) {
            break;
        }
        ebrLba = static_cast<std::uint64_t>(extended->startLba) + next->startLba;
    }
    // Partitions that would reach past the end of the disk are not made.
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const KernelPartition& p) {
                                 return p.start512 + p.size512 > diskSectors * unit;
                             }),
              out.end());
    return out;
}

std::optional<std::vector<std::uint8_t>>
BuildLayoutSector(std::span<const std::uint8_t> previous, const platform::DriveLayout& layout,
                  std::uint32_t sectorSize, std::uint64_t diskSectors, std::uint32_t heads,
                  std::uint32_t sectorsPerTrack) {
    if (sectorSize < 512 || previous.size() < sectorSize) {
        return std::nullopt;
    }
    // Over an existing MBR the boot code and the slots not rewritten stay; over
    // anything else (a blank disk, a file system's boot sector, a protective
    // MBR) the sector starts from zeros, so no stale bytes pass for a table or
    // a boot sector.
    std::vector<std::uint8_t> sector(sectorSize, 0);
    if (StyleOf(previous) == platform::PartitionStyle::Mbr) {
        std::copy(previous.begin(), previous.begin() + sectorSize, sector.begin());
    }
    for (int slot = 0; slot < 4; ++slot) {
        const platform::LayoutEntry& entry = layout.entries[slot];
        if (!entry.rewrite) {
            continue;
        }
        MbrSlot out;
        if (entry.length > 0) {
            if (entry.startingOffset <= 0 || entry.startingOffset % sectorSize != 0 ||
                entry.length % sectorSize != 0) {
                return std::nullopt;
            }
            const auto start = static_cast<std::uint64_t>(entry.startingOffset) / sectorSize;
            const auto count = static_cast<std::uint64_t>(entry.length) / sectorSize;
            if (start > 0xFFFFFFFFULL || count > 0xFFFFFFFFULL || start + count > diskSectors) {
                return std::nullopt;
            }
            out.boot = entry.bootIndicator ? 0x80 : 0x00;
            out.type = entry.type;
            out.startLba = static_cast<std::uint32_t>(start);
            out.sectors = static_cast<std::uint32_t>(count);
        }
        WriteSlot(sector, slot, out, heads, sectorsPerTrack);
    }
    // No two entries may overlap.
    for (int a = 0; a < 4; ++a) {
        const MbrSlot first = ReadSlot(sector, a);
        for (int b = a + 1; b < 4 && first.sectors != 0; ++b) {
            const MbrSlot second = ReadSlot(sector, b);
            if (second.sectors == 0) {
                continue;
            }
            const std::uint64_t firstEnd =
                static_cast<std::uint64_t>(first.startLba) + first.sectors;
            const std::uint64_t secondEnd =
                static_cast<std::uint64_t>(second.startLba) + second.sectors;
            if (first.startLba < secondEnd && second.startLba < firstEnd) {
                return std::nullopt;
            }
        }
    }
    PutLe32(sector, kMbrSignatureOffset, layout.signature);
    sector[444] = 0;
    sector[445] = 0;
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

} // namespace linuxbackend
