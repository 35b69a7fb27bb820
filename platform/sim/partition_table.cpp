/*
 * Reads and builds MBR and GPT partition tables as plain sector buffers. ReadPartitionTable starts
 * from sector 0 and hands over to ReadGpt when a slot has the protective type; entries that do not
 * fit the disk are left out. BuildMbr and BuildGpt return the sectors to write and do no I/O
 * themselves. BuildGpt takes its sector 0 from BuildMbr, then checksums the entries before the
 * headers that carry that sum. Sectors must be at least 512 bytes, since the signature sits at
 * offsets 510 and 511.
 */
#include "platform/sim/partition_table.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace sim {
namespace {

// Four 16-byte slots from here end at 446 + 64 = 510, where the 0x55 0xAA signature begins.
constexpr std::size_t kMbrEntries = 446;
constexpr std::uint8_t kGptProtective = 0xEE;
constexpr std::uint32_t kGptEntryCount = 128;
constexpr std::uint32_t kGptEntryBytes = 128;

// Microsoft basic data partition, in its on-disk (mixed-endian) byte order.
constexpr std::array<std::uint8_t, 16> kBasicDataGuid = {
    0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// An extended partition is a container for logical drives. ReadPartitionTable skips it and does
// not follow it, so logical drives are not listed.
bool IsExtended(std::uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

// Rounds up to whole sectors: 128 * 128 = 16384 bytes take 32 sectors of 512 bytes, or 4 of 4096.
std::uint64_t EntrySectors(std::uint32_t sectorBytes) {
    return (std::uint64_t{kGptEntryCount} * kGptEntryBytes + sectorBytes - 1) / sectorBytes;
}

void ReadGpt(const BlockReader& read, std::uint64_t sectors, std::uint32_t sectorBytes,
             PartitionTable& table) {
    std::vector<std::uint8_t> header(sectorBytes);
    if (sectors < 3 || !read(1, header) || std::memcmp(header.data(), "EFI PART", 8) != 0) {
        return;
    }
    const std::uint64_t entriesLba = LoadLe64(&header[72]);
    const std::uint32_t count = LoadLe32(&header[80]);
    const std::uint32_t entryBytes = LoadLe32(&header[84]);
    // These values come from the disk, so they are bounded before they size a buffer: 1024 entries
    // of 1024 bytes keep it to about 1 MiB.
    if (count == 0 || count > 1024 || entryBytes < 128 || entryBytes > 1024 ||
        entryBytes % 8 != 0 || entriesLba < 2 || entriesLba >= sectors) {
        return;
    }
    const std::uint64_t bytes = std::uint64_t{count} * entryBytes;
    const std::uint64_t entrySectors = (bytes + sectorBytes - 1) / sectorBytes;
    // entriesLba is below sectors by now, so this subtraction cannot wrap, while adding
    // entrySectors to a huge entriesLba could.
    if (entrySectors > sectors - entriesLba) {
        return;
    }
    std::vector<std::uint8_t> entries(entrySectors * sectorBytes);
    if (!read(entriesLba, entries)) {
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* e = &entries[std::size_t{i} * entryBytes];
        // An all-zero type GUID marks an unused slot; used slots may still follow it, so the scan
        // goes on.
        if (std::all_of(e, e + 16, [](std::uint8_t b) { return b == 0; })) {
            continue;
        }
        const std::uint64_t first = LoadLe64(e + 32);
        const std::uint64_t last = LoadLe64(e + 40);
        if (first == 0 || last < first || last >= sectors) {
            continue;
        }
        // The number is the slot position plus one, so skipped slots leave gaps in the numbering.
        // The last LBA is inclusive: 2048 to 4095 is 2048 sectors.
        table.partitions.push_back(TablePartition{i + 1, first, last - first + 1, 0, false});
    }
}

} // namespace

// The CRC-32 that GPT uses, taken low bit first through a 256-entry table built on the first call.
// Empty input gives 0, and the text "123456789" gives 0xCBF43926.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

PartitionTable ReadPartitionTable(const BlockReader& read, std::uint64_t sectors,
                                  std::uint32_t sectorBytes) {
    PartitionTable table;
    std::vector<std::uint8_t> sector(sectorBytes);
    if (sectors == 0 || !read(0, sector) || sector[510] != 0x55 || sector[511] != 0xAA) {
        return table;
    }
    // A boot indicator other than 0 or 0x80 means sector 0 is not a
    // partition table (a boot sector of a whole-disk file system, say).
    for (int k = 0; k < 4; ++k) {
        const std::uint8_t boot = sector[kMbrEntries + 16 * k];
        if (boot != 0 && boot != 0x80) {
            return table;
        }
    }
    for (int k = 0; k < 4; ++k) {
        // All four slots are searched before any is read as an MBR partition. The style stays Gpt
        // even when ReadGpt rejects the header, and the caller then gets an empty partition list.
        if (sector[kMbrEntries + 16 * k + 4] == kGptProtective) {
            table.style = platform::PartitionStyle::Gpt;
            ReadGpt(read, sectors, sectorBytes, table);
            return table;
        }
    }
    table.style = platform::PartitionStyle::Mbr;
    table.signature = LoadLe32(&sector[440]);
    for (std::uint32_t k = 0; k < 4; ++k) {
        const std::uint8_t* e = &sector[kMbrEntries + 16 * k];
        const std::uint8_t type = e[4];
        const std::uint64_t start = LoadLe32(e + 8);
        const std::uint64_t count = LoadLe32(e + 12);
        // The length is compared with the room after start: on 1000 sectors with start 900, a
        // count of 100 is kept and 101 is dropped.
        if (type == 0 || IsExtended(type) || count == 0 || start == 0 || start >= sectors ||
            count > sectors - start) {
            continue;
        }
        table.partitions.push_back(TablePartition{k + 1, start, count, type, e[0] == 0x80});
    }
    return table;
}

void EncodeChs(std::uint64_t lba, std::uint32_t heads, std::uint32_t sectorsPerTrack,
               std::uint8_t out[3]) {
    const std::uint64_t perCylinder = std::uint64_t{heads} * sectorsPerTrack;
    // The zero tests come before the division, as either zero makes perCylinder zero. The cylinder
    // field has 10 bits, so an address past cylinder 1023 gets the fixed maximum FE FF FF.
    if (heads == 0 || sectorsPerTrack == 0 || lba / perCylinder > 1023) {
        out[0] = 0xFE;
        out[1] = 0xFF;
        out[2] = 0xFF;
        return;
    }
    // With 255 heads and 63 sectors per track, LBA 2048 is cylinder 0, head 32, sector 33 (sectors
    // count from 1), stored as 20 21 00.
    const std::uint64_t cylinder = lba / perCylinder;
    const std::uint64_t head = (lba / sectorsPerTrack) % heads;
    const std::uint64_t sector = lba % sectorsPerTrack + 1;
    out[0] = static_cast<std::uint8_t>(head);
    // Cylinder bits 8 and 9 share this byte with the six-bit sector: cylinder 300 (0x12C) puts
    // 0x40 here and 0x2C in the last byte.
    out[1] = static_cast<std::uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
    out[2] = static_cast<std::uint8_t>(cylinder & 0xFF);
}

// The second CHS address is that of the last sector, so p.sectors must be at least 1. Start and
// length have 32-bit fields and must fit them.
void EncodeMbrEntry(const TablePartition& p, std::uint32_t heads, std::uint32_t sectorsPerTrack,
                    std::span<std::uint8_t, 16> entry) {
    std::fill(entry.begin(), entry.end(), std::uint8_t{0});
    entry[0] = p.boot ? 0x80 : 0x00;
    EncodeChs(p.start, heads, sectorsPerTrack, &entry[1]);
    entry[4] = p.type;
    EncodeChs(p.start + p.sectors - 1, heads, sectorsPerTrack, &entry[5]);
    StoreLe32(&entry[8], static_cast<std::uint32_t>(p.start));
    StoreLe32(&entry[12], static_cast<std::uint32_t>(p.sectors));
}

std::vector<std::uint8_t> BuildMbr(const std::vector<TablePartition>& partitions,
                                   std::uint32_t signature, std::uint32_t sectorBytes,
                                   std::uint32_t heads, std::uint32_t sectorsPerTrack) {
    std::vector<std::uint8_t> sector(sectorBytes, 0);
    StoreLe32(&sector[440], signature);
    for (const TablePartition& p : partitions) {
        // The number picks the slot, so list order does not matter, unnamed slots stay zero, and a
        // repeated number overwrites the earlier entry.
        if (p.number < 1 || p.number > 4) {
            continue;
        }
        EncodeMbrEntry(p, heads, sectorsPerTrack,
                       std::span<std::uint8_t, 16>(&sector[kMbrEntries + 16 * (p.number - 1)], 16));
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

// Lays the disk out as MBR, header, entries, data, backup entries, backup header. With 1000000
// sectors of 512 bytes the backup entries start at 999967 and the data area runs from 34 to
// 999966. The disk must have room for both copies, or the subtractions below wrap.
std::vector<TableWrite> BuildGpt(const std::vector<TablePartition>& partitions,
                                 std::uint64_t sectors, std::uint32_t sectorBytes,
                                 std::uint32_t heads, std::uint32_t sectorsPerTrack) {
    const std::uint64_t entrySectors = EntrySectors(sectorBytes);
    const std::uint64_t lastLba = sectors - 1;
    const std::uint64_t backupEntriesLba = lastLba - entrySectors;

    // Covers everything after sector 0, capped at the largest count a 32-bit MBR field can hold.
    TablePartition protective{1, 1, std::min<std::uint64_t>(sectors - 1, 0xFFFFFFFFu),
                              kGptProtective, false};
    std::vector<std::uint8_t> mbr = BuildMbr({protective}, 0, sectorBytes, heads, sectorsPerTrack);

    std::vector<std::uint8_t> entries(entrySectors * sectorBytes, 0);
    for (const TablePartition& p : partitions) {
        if (p.number < 1 || p.number > kGptEntryCount) {
            continue;
        }
        std::uint8_t* e = &entries[std::size_t{p.number - 1} * kGptEntryBytes];
        std::copy(kBasicDataGuid.begin(), kBasicDataGuid.end(), e);
        // A unique partition GUID made from the number and the start (stable
        // for the same bench).
        StoreLe64(e + 16, 0x5441525630000000ULL + p.number);
        StoreLe64(e + 24, p.start);
        StoreLe64(e + 32, p.start);
        StoreLe64(e + 40, p.start + p.sectors - 1);
        const char* name = "Basic data partition";
        // The name is UTF-16LE: each ASCII character fills the low byte, and the high bytes and
        // the terminator are already zero.
        for (std::size_t i = 0; name[i] != '\0'; ++i) {
            e[56 + 2 * i] = static_cast<std::uint8_t>(name[i]);
        }
    }
    // Covers exactly count times entry size, without any padding up to the sector end, since a
    // reader computes it from those two header fields.
    const std::uint32_t entriesCrc = Crc32(std::span<const std::uint8_t>(
        entries.data(), std::size_t{kGptEntryCount} * kGptEntryBytes));

    auto header = [&](std::uint64_t current, std::uint64_t backup, std::uint64_t entriesLba) {
        std::vector<std::uint8_t> h(sectorBytes, 0);
        std::memcpy(h.data(), "EFI PART", 8);
        StoreLe32(&h[8], 0x00010000);
        StoreLe32(&h[12], 92);
        StoreLe64(&h[24], current);
        StoreLe64(&h[32], backup);
        StoreLe64(&h[40], 2 + entrySectors);
        StoreLe64(&h[48], backupEntriesLba - 1);
        StoreLe64(&h[56], 0x5441525644495348ULL); // disk GUID
        // Second half of the disk GUID, which therefore changes with the disk size.
        StoreLe64(&h[64], sectors);
        StoreLe64(&h[72], entriesLba);
        StoreLe32(&h[80], kGptEntryCount);
        StoreLe32(&h[84], kGptEntryBytes);
        StoreLe32(&h[88], entriesCrc);
        // Must come last: the sum covers all 92 header bytes, with its own field at offset 16
        // still zero. The two headers differ in their LBAs, so each gets its own sum.
        StoreLe32(&h[16], Crc32(std::span<const std::uint8_t>(h.data(), 92)));
        return h;
    };
    // Both entry copies are identical, so one checksum serves both headers; the backup header
    // swaps the current and backup LBAs and points to the second copy.
    return {TableWrite{0, std::move(mbr)}, TableWrite{1, header(1, lastLba, 2)},
            TableWrite{2, entries}, TableWrite{backupEntriesLba, entries},
            TableWrite{lastLba, header(lastLba, 1, backupEntriesLba)}};
}

} // namespace sim
