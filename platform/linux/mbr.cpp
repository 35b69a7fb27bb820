/*
 * Reads, locates and builds the partition table in a disk's sector 0 (MBR), including the chained
 * records that hold logical partitions. Reading goes through libblkid and returns partitions in
 * 512-byte units; an unwritten sector is first put into an in-memory image so that it takes the
 * same path. Finding an entry and building a sector decode the raw bytes instead, through shared
 * slot helpers that count in logical sectors. Those helpers do no bounds checks, so callers have
 * to establish that the sector is large enough first. Building returns bytes and leaves writing
 * them to the caller.
 */
#include "platform/linux/mbr.h"

#include "platform/linux/handles.h"

#include <algorithm>
#include <blkid/blkid.h>
#include <cerrno>
#include <cstring>
#include <limits>
#include <linux/fs.h>
#include <memory>
#include <set>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <type_traits>
#include <unistd.h>

namespace linuxbackend {

namespace {

// The bytes are widened before shifting because they would otherwise promote to int, where a top
// byte of 0x80 or more shifted by 24 reaches the sign bit. The caller ensures that at + 3 lies
// inside the span.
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

// Packs a sector number into the three-byte cylinder/head/sector form. With 255 heads and 63
// sectors, LBA 2048 gives cylinder 0, head 32 and sector 33 (sectors count from 1), stored as 20
// 21 00 in hex.
void PutChs(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t lba, std::uint32_t heads,
            std::uint32_t sectorsPerTrack) {
    // Without a known geometry the divisions below would be by zero, so the customary 255/63
    // stands in.
    if (heads == 0 || sectorsPerTrack == 0) {
        heads = 255;
        sectorsPerTrack = 63;
    }
    std::uint64_t cylinder = lba / (static_cast<std::uint64_t>(heads) * sectorsPerTrack);
    std::uint32_t head = static_cast<std::uint32_t>((lba / sectorsPerTrack) % heads);
    std::uint32_t sector = static_cast<std::uint32_t>(lba % sectorsPerTrack) + 1;
    // Cylinders have ten bits. Anything beyond them is stored as the fixed maximum 1023/254/63,
    // bytes FE FF FF, and the 32-bit LBA fields alone carry the real position.
    if (cylinder > 1023) {
        cylinder = 1023;
        head = 254;
        sector = 63;
    }
    bytes[at] = static_cast<std::uint8_t>(head);
    // Cylinder bits 8 and 9 share this byte with the six sector bits. Cylinder 600 (0x258) puts
    // 0x80 here and 0x58 in the next byte.
    bytes[at + 1] = static_cast<std::uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
    bytes[at + 2] = static_cast<std::uint8_t>(cylinder & 0xFF);
}

// A file system's boot sector can end in 55 AA as well; other values in the four boot flag
// positions show that the bytes there are no table. It reads without a size check, so
// HasBootSignature has to pass first.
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

// The signature sits at byte 510 whatever the logical sector size, so a 4096-byte sector is tested
// at the same place. The size test also covers the slot reads that follow a successful call.
bool HasBootSignature(std::span<const std::uint8_t> sector) {
    return sector.size() >= 512 && sector[510] == 0x55 && sector[511] == 0xAA;
}

// The order matters: the signature test guards the reads of the table. One 0xEE entry in any slot
// makes the disk GPT, even beside ordinary entries, while a signed sector with four empty slots
// still counts as MBR.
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

// Takes slot 0 to 3. The CHS bytes (1 to 3 and 5 to 7) are skipped, so positions come from the LBA
// fields only.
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
    // Clearing all 16 bytes first means that an entry with no sectors leaves nothing of the old
    // one behind, not even its type.
    std::fill(sector.begin() + static_cast<std::ptrdiff_t>(at),
              sector.begin() + static_cast<std::ptrdiff_t>(at + 16), 0);
    if (entry.sectors == 0) {
        return; // an empty slot is all zero
    }
    sector[at] = entry.boot;
    PutChs(sector, at + 1, entry.startLba, heads, sectorsPerTrack);
    sector[at + 4] = entry.type;
    // The end address names the last sector, not the one after it. The sum is done in 64 bits
    // because a start of 0xFFFFFFFF with 2 sectors would wrap to 0 in 32.
    PutChs(sector, at + 5, static_cast<std::uint64_t>(entry.startLba) + entry.sectors - 1, heads,
           sectorsPerTrack);
    PutLe32(sector, at + 8, entry.startLba);
    PutLe32(sector, at + 12, entry.sectors);
}

// These types mark a container for logical partitions, not a partition with data of its own.
bool IsExtendedType(std::uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

namespace {

// libblkid's probe, freed with its owner.
struct ProbeDeleter {
    void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};
using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeDeleter>;

} // namespace

// A nonzero error means that reading failed. No error with partitions left unassigned means that
// there is no MBR table; a table with no usable entry assigns an empty list. The caller keeps
// ownership of fd.
MbrReading ReadKernelPartitions(int fd, std::uint32_t sectorSize, std::uint64_t diskSectors) {
    MbrReading reading;
    // libblkid reads in 512-byte units scaled by the sector size: a size that
    // is not a multiple of 512 has no table it could read.
    if (sectorSize < 512 || sectorSize % 512 != 0) {
        return reading;
    }
    // The device, not what the page cache kept from before writes that went
    // around it (SCSI commands, O_DIRECT); not a block device (an image) has
    // no cache of its own to flush.
    ::ioctl(fd, BLKFLSBUF, 0);
    const Probe probe(blkid_new_probe());
    if (!probe) {
        reading.error = ENOMEM;
        return reading;
    }
    if (blkid_probe_set_device(probe.get(), fd, 0, 0) != 0) {
        reading.error = errno != 0 ? errno : EIO;
        return reading;
    }
    // This has to follow blkid_probe_set_device, which resets the setting. An image file has no
    // sector size of its own to discover, so table entries would otherwise be scaled as 512-byte
    // sectors.
    blkid_probe_set_sectorsize(probe.get(), sectorSize);
    blkid_probe_enable_superblocks(probe.get(), 0);
    blkid_probe_enable_partitions(probe.get(), 1);
    // Only the MBR: a GPT disk is read by the kernel itself, and a protective
    // MBR makes no partitions here.
    char dos[] = "dos";
    char* only[] = {dos, nullptr};
    blkid_probe_filter_partitions_type(probe.get(), BLKID_FLTR_ONLYIN, only);

    // No list is both "no table" and "could not read": libblkid leaves errno
    // at 0 for the first and the read's error for the second.
    errno = 0;
    // The list and its entries belong to the probe and go away with it, hence the copying into
    // KernelPartition below.
    const blkid_partlist list = blkid_probe_get_partitions(probe.get());
    if (list == nullptr) {
        reading.error = errno;
        return reading;
    }
    const blkid_parttable table = blkid_partlist_get_table(list);
    if (table == nullptr || std::strcmp(blkid_parttable_get_type(table), "dos") != 0) {
        return reading;
    }
    // A 4096-byte sector makes this 8, a 512-byte sector 1.
    const std::uint64_t unit = sectorSize / 512; // 512-byte units per logical sector
    std::vector<KernelPartition> out;
    const int count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count; ++i) {
        const blkid_partition entry = blkid_partlist_get_partition(list, i);
        // Partitions of a table nested inside one (a BSD disklabel) are not
        // the MBR's.
        if (entry == nullptr || blkid_partition_get_table(entry) != table) {
            continue;
        }
        const int number = blkid_partition_get_partno(entry);
        const blkid_loff_t start = blkid_partition_get_start(entry);
        const blkid_loff_t size = blkid_partition_get_size(entry);
        if (number < 1 || static_cast<std::uint32_t>(number) > kMaxPartitionNumber || start < 0 ||
            size <= 0) {
            continue;
        }
        KernelPartition partition;
        partition.number = static_cast<std::uint32_t>(number);
        partition.start512 = static_cast<std::uint64_t>(start);
        partition.size512 = static_cast<std::uint64_t>(size);
        partition.type = static_cast<std::uint8_t>(blkid_partition_get_type(entry));
        partition.bootIndicator = blkid_partition_get_flags(entry) == 0x80;
        // The kernel exposes only a stub of an extended partition, so that it is not used as a
        // data area: 2 units with 512-byte sectors, 8 with 4096-byte ones, or less if the
        // partition itself is smaller.
        if (blkid_partition_is_extended(entry) != 0) {
            partition.size512 =
                std::min<std::uint64_t>(partition.size512, std::max<std::uint64_t>(unit, 2));
        }
        // A partition that would reach past the end of the disk is not made.
        if (partition.start512 > diskSectors * unit ||
            partition.size512 > diskSectors * unit - partition.start512) {
            continue;
        }
        out.push_back(partition);
    }
    std::sort(out.begin(), out.end(), [](const KernelPartition& a, const KernelPartition& b) {
        return a.number < b.number;
    });
    reading.partitions = std::move(out);
    return reading;
}

// Shows which partitions a given sector 0 would produce without touching a disk. Everything after
// that sector reads as zeros, so an extended entry leads to a record without a signature and no
// logical partitions are found.
MbrReading ReadKernelPartitionsOfSector(std::span<const std::uint8_t> sector0,
                                        std::uint32_t sectorSize, std::uint64_t diskSectors) {
    MbrReading reading;
    if (sectorSize < 512 || sector0.size() < sectorSize) {
        reading.error = EINVAL;
        return reading;
    }
    // A sparse file in memory the size of the disk, with this sector 0.
    const UniqueFd image(::memfd_create("tarvo-sector0", MFD_CLOEXEC));
    if (!image.Valid()) {
        reading.error = errno;
        return reading;
    }
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // Dividing the limit avoids the overflow that multiplying first could cause; past this test
    // the byte count fits off_t.
    if (diskSectors > limit / sectorSize) {
        reading.error = EFBIG;
        return reading;
    }
    // At least one sector, so that sector 0 fits even when the disk size is given as 0.
    const std::uint64_t bytes = std::max<std::uint64_t>(diskSectors, 1) * sectorSize;
    if (::ftruncate(image.Get(), static_cast<off_t>(bytes)) != 0 ||
        ::pwrite(image.Get(), sector0.data(), sectorSize, 0) != static_cast<ssize_t>(sectorSize)) {
        reading.error = errno != 0 ? errno : EIO;
        return reading;
    }
    return ReadKernelPartitions(image.Get(), sectorSize, diskSectors);
}

// Compares slot by slot: the same container moved to another slot counts as a change, but a type
// going from 0x05 to 0x0F with equal start and length does not. Both spans must hold a full table.
bool SameExtendedPartitions(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    for (int slot = 0; slot < 4; ++slot) {
        const MbrSlot first = ReadSlot(a, slot);
        const MbrSlot second = ReadSlot(b, slot);
        const bool firstExtended = first.sectors != 0 && IsExtendedType(first.type);
        const bool secondExtended = second.sectors != 0 && IsExtendedType(second.type);
        if (firstExtended != secondExtended ||
            (firstExtended &&
             (first.startLba != second.startLba || first.sectors != second.sectors))) {
            return false;
        }
    }
    return true;
}

// Finds the on-disk entry behind a partition and returns the LBA of the record holding it along
// with the slot. Primaries are looked up by number, logical partitions by start and size alone. An
// extended partition itself is never matched, and an unreadable record simply ends its chain.
std::optional<TableSlot> FindTableSlot(std::span<const std::uint8_t> sector0,
                                       std::uint32_t sectorSize, std::uint64_t diskSectors,
                                       const BlockReader& read, const KernelPartition& partition) {
    if (sectorSize < 512 || sectorSize % 512 != 0 || sector0.size() < sectorSize ||
        !HasBootSignature(sector0)) {
        return std::nullopt;
    }
    const std::uint64_t unit = sectorSize / 512;
    // An entry's start is relative to base: 0 for sector 0, the record's own LBA in a chain. With
    // 4096-byte sectors, a record at 1000 and an entry at 256 match start512 10048, which is 1256
    // * 8.
    const auto describes = [&](std::uint64_t base, const MbrSlot& entry) {
        return entry.sectors != 0 && !IsExtendedType(entry.type) &&
               (base + entry.startLba) * unit == partition.start512 &&
               static_cast<std::uint64_t>(entry.sectors) * unit == partition.size512;
    };
    if (partition.number >= 1 && partition.number <= 4) {
        const int slot = static_cast<int>(partition.number) - 1;
        if (describes(0, ReadSlot(sector0, slot))) {
            return TableSlot{0, slot};
        }
        return std::nullopt;
    }
    // A logical partition: along the chain of each extended partition. Links
    // are relative to the extended partition in sector 0; the first extended
    // entry of a record is its link, as the kernel follows it. Entries in the
    // third and fourth slot count only inside their record's span and the
    // extended partition, as the kernel reads them.
    std::vector<std::uint8_t> record(sectorSize);
    // Shared by all the chains, this stops a link that points back to a record already read and
    // bounds the total number of records.
    std::set<std::uint64_t> visited;
    for (int primary = 0; primary < 4; ++primary) {
        const MbrSlot container = ReadSlot(sector0, primary);
        if (container.sectors == 0 || !IsExtendedType(container.type)) {
            continue;
        }
        // These two stay fixed for the whole chain, while lba and span move on with each link.
        const std::uint64_t first = container.startLba;
        const std::uint64_t end = first + container.sectors;
        std::uint64_t lba = first;
        std::uint64_t span = container.sectors;
        while (lba != 0 && lba < diskSectors && visited.size() < kMaxPartitionNumber &&
               visited.insert(lba).second) {
            if (!read(lba, record) || !HasBootSignature(record)) {
                break;
            }
            std::optional<MbrSlot> link;
            for (int slot = 0; slot < 4; ++slot) {
                const MbrSlot entry = ReadSlot(record, slot);
                const std::uint64_t entryStart = lba + entry.startLba;
                const bool counted =
                    slot < 2 || (std::uint64_t{entry.startLba} + entry.sectors <= span &&
                                 entryStart >= first && entryStart + entry.sectors <= end);
                if (counted && describes(lba, entry)) {
                    return TableSlot{lba, slot};
                }
                if (!link && entry.sectors != 0 && IsExtendedType(entry.type)) {
                    link = entry;
                }
            }
            if (!link) {
                break;
            }
            // Links count from the container's start, unlike data entries, which count from their
            // record. With a container at 2048, a link of 10240 leads to 12288 from whichever
            // record holds it.
            lba = first + link->startLba;
            span = link->sectors;
        }
    }
    return std::nullopt;
}

// Returns nullopt for a misaligned, oversized or overlapping layout. Slots not marked for
// rewriting are kept only if the previous sector was an MBR; otherwise they end up empty.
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
            // An offset of 0 is refused because sector 0 holds the table itself.
            if (entry.startingOffset <= 0 || entry.startingOffset % sectorSize != 0 ||
                entry.length % sectorSize != 0) {
                return std::nullopt;
            }
            const auto start = static_cast<std::uint64_t>(entry.startingOffset) / sectorSize;
            const auto count = static_cast<std::uint64_t>(entry.length) / sectorSize;
            // Both values have to fit the table's 32-bit fields, and checking that first keeps
            // their sum from overflowing. With 512-byte sectors, an offset of 1 MiB becomes start
            // 2048.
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
    // The two bytes between the disk signature and the table are cleared even when the boot code
    // before them is kept.
    sector[444] = 0;
    sector[445] = 0;
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

} // namespace linuxbackend
