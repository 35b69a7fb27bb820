// Sector-size truth: layouts written with one logical sector size and read
// with the other (and with their own), on sparse in-memory disks.
#include "drive/sector_size_truth.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

// The usual disk size in these tests: 2097152 sectors of 512 bytes, but just 262144 of 4096. An
// entry ending at sector 2002048 therefore fits at 512 and runs past the end at 4096, while one
// ending at 200256 fits at both.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// A disk of `bytes` bytes that holds zeros except where something was written.
class SparseDisk {
public:
    // The size limits reads alone. Write does not check it, and bytes stored past the end are
    // never returned by the reader.
    explicit SparseDisk(std::uint64_t size) : bytes_(size) {}
    void Write(std::uint64_t offset, const std::vector<std::uint8_t>& data) {
        for (std::size_t i = 0; i < data.size(); ++i) {
            bytes[offset + i] = data[i];
        }
    }
    // The reader refers to this disk and does not copy it: the disk must outlive it, and later
    // writes show up in later reads. A read that crosses the end comes back shorter than asked,
    // and one that starts past the end comes back empty.
    sector_size::ReadBytes Reader() const {
        return [this](std::uint64_t offset, std::size_t length) {
            std::vector<std::uint8_t> out;
            for (std::uint64_t at = offset; at < offset + length && at < bytes_; ++at) {
                const auto it = bytes.find(at);
                // Absent bytes read as zero, so a GiB disk costs memory just for what was written.
                out.push_back(it == bytes.end() ? 0 : it->second);
            }
            return out;
        };
    }
    std::uint64_t size() const { return bytes_; }
    std::map<std::uint64_t, std::uint8_t> bytes;

private:
    std::uint64_t bytes_;
};

// Little-endian, as MBR, FAT and GPT fields are: 0x00010000 becomes 00 00 01 00. The buffer must
// already reach to at + 4.
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
void Put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    Put32(b, at, static_cast<std::uint32_t>(v));
    Put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// One entry in the first slot at byte 446; the other three slots stay zero and so are empty. The
// start and count are in sectors with no size recorded, which is the ambiguity under test: start
// 2048 means byte 1048576 at 512 and byte 8388608 at 4096.
std::vector<std::uint8_t> Mbr(std::uint8_t type, std::uint32_t first, std::uint32_t count) {
    std::vector<std::uint8_t> s(512, 0);
    s[446 + 4] = type;
    Put32(s, 446 + 8, first);
    Put32(s, 446 + 12, count);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// Always 512 bytes long, whatever sector size it declares, with the 55 AA mark at byte 510. The
// declared size sits at offset 11, low byte first: 4096 is stored as 00 10.
std::vector<std::uint8_t> FatBoot(std::uint16_t bytesPerSector) {
    std::vector<std::uint8_t> s(512, 0);
    s[0] = 0xEB;
    s[1] = 0x58;
    s[2] = 0x90;
    std::memcpy(&s[3], "MSDOS5.0", 8);
    s[11] = static_cast<std::uint8_t>(bytesPerSector);
    s[12] = static_cast<std::uint8_t>(bytesPerSector >> 8);
    s[13] = 8;  // sectors per cluster
    s[14] = 32; // reserved sectors
    s[16] = 2;  // FATs
    s[21] = 0xF8;
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

std::vector<std::uint8_t> NtfsBoot(std::uint16_t bytesPerSector) {
    // Starts from the FAT sector to share the jump, the sector size field and the end mark, then
    // replaces the name and clears the fields that would make it look like FAT.
    std::vector<std::uint8_t> s = FatBoot(bytesPerSector);
    std::memcpy(&s[3], "NTFS    ", 8);
    s[14] = 0; // NTFS keeps no reserved sectors or FATs here
    s[16] = 0;
    return s;
}

// The usual reflected CRC-32, one bit at a time, as GPT headers use it.
std::uint32_t Crc32(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) {
            // The subtraction turns the low bit into a mask, all ones for 1 and zero for 0, so the
            // polynomial is applied just when a one bit is shifted out.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// A GPT with one partition, written with `size`-byte sectors.
void WriteGpt(SparseDisk& disk, std::uint32_t size, std::uint64_t first, std::uint64_t last,
              bool goodCrc = true) {
    // The protective entry a GPT disk carries at sector 0: type 0xEE from sector 1. It looks the
    // same for both sector sizes, so the size has to come from where the header lies.
    disk.Write(0, Mbr(0xEE, 1, 0xFFFFFFFF));
    std::vector<std::uint8_t> header(92, 0);
    std::memcpy(header.data(), "EFI PART", 8);
    Put32(header, 8, 0x00010000);
    Put32(header, 12, 92);
    Put64(header, 24, 1);
    // The entry array starts at LBA 2, which must agree with the place where the entry is written
    // below.
    Put64(header, 72, 2);
    Put32(header, 80, 128);
    Put32(header, 84, 128);
    // Computed last because it covers the fields above, and while its own field is still zero, as
    // GPT requires. Flipping one bit makes the header invalid; the table then expects layout "mbr"
    // with no volumes, as the protective entry is not one.
    Put32(header, 16, Crc32(header) ^ (goodCrc ? 0u : 1u));
    // LBA 1 is the byte offset equal to the sector size: 512 or 4096. This position is what gives
    // the size away.
    disk.Write(size, header);
    std::vector<std::uint8_t> entry(128, 0);
    // A non-zero type marks the entry as used; these are just the first two bytes of the type
    // GUID.
    entry[0] = 0xA2; // basic data
    entry[1] = 0xA0;
    // Both bounds are LBAs and the last one is included, unlike the MBR entry, which stores a
    // count.
    Put64(entry, 32, first);
    Put64(entry, 40, last);
    disk.Write(2ull * size, entry);
}

TEST(SectorSizeTruth, LayoutsAgainstTheSizeTheDiskPresents) {
    // One layout as written, the sector size the disk reports, and the verdict expected. A size of
    // 0 in volumes means that neither size could be settled on.
    struct Case {
        const char* name;
        std::function<void(SparseDisk&)> write;
        std::uint64_t diskBytes;
        std::uint32_t presented;
        const char* layout;
        std::vector<std::pair<int, std::uint32_t>> volumes; // number, size found
        const char* evidence;                               // part of the first volume's
    };
    const Case cases[] = {
        {"MBR and FAT32 at 512, read at 512",
         [](SparseDisk& d) {
             // Sector 2048 at 512 bytes is byte 1048576, exactly where the boot sector is written,
             // so the entry, the field and the presented size all agree.
             d.Write(0, Mbr(0x0C, 2048, 2000000));
             d.Write(2048ull * 512, FatBoot(512));
         },
         kGiB,
         512,
         "mbr",
         {{1, 512}},
         "where 512-byte sectors put it"},
        {"MBR and FAT32 at 4096, read at 512",
         [](SparseDisk& d) {
             // Sector 256 at 4096 is byte 1048576. Read at 512 the same entry points to byte
             // 131072, which is all zeros, so the boot sector is found just by trying the other
             // size.
             d.Write(0, Mbr(0x0C, 256, 200000));
             d.Write(256ull * 4096, FatBoot(4096));
         },
         kGiB,
         512,
         "mbr",
         {{1, 4096}},
         "where 4096-byte sectors put it"},
        {"MBR and NTFS at 512, read at 4096",
         [](SparseDisk& d) {
             // The reverse direction: at the presented 4096 the entry points to byte 8388608,
             // where nothing is, and the boot sector turns up at the 512 position.
             d.Write(0, Mbr(0x07, 2048, 2000000));
             d.Write(2048ull * 512, NtfsBoot(512));
         },
         kGiB,
         4096,
         "mbr",
         {{1, 512}},
         "gives 512-byte sectors"},
        {"MBR at 512 of an unknown file system, past the end at 4096",
         [](SparseDisk& d) { d.Write(0, Mbr(0x83, 2048, 2000000)); },
         kGiB,
         4096,
         "mbr",
         {{1, 512}},
         "runs past the end"},
        {"MBR at 4096 of an unknown file system, read at 4096",
         [](SparseDisk& d) { d.Write(0, Mbr(0x83, 256, 200000)); },
         kGiB,
         4096,
         "mbr",
         {{1, 4096}},
         "fits the disk"},
        {"an entry past the end at both sizes",
         [](SparseDisk& d) { d.Write(0, Mbr(0x83, 2048, 0xF0000000)); },
         kGiB,
         512,
         "mbr",
         {{1, 0}},
         "either size"},
        {"boot sector at the right place, other size in its field",
         [](SparseDisk& d) {
             // Position and content disagree: the boot sector lies where 512 puts it, but its own
             // field says 4096. The expected 4096 means that the field outranks the position.
             d.Write(0, Mbr(0x07, 2048, 2000000));
             d.Write(2048ull * 512, NtfsBoot(4096));
         },
         kGiB,
         512,
         "mbr",
         {{1, 4096}},
         "gives 4096-byte sectors"},
        {"FAT32 at sector 0 with 4096, read at 512",
         [](SparseDisk& d) { d.Write(0, FatBoot(4096)); },
         kGiB,
         512,
         "volume",
         {{1, 4096}},
         "sector 0"},
        {"GPT at 4096, read at 512",
         [](SparseDisk& d) { WriteGpt(d, 4096, 256, 200000); },
         kGiB,
         512,
         "gpt",
         {{1, 4096}},
         "LBA 1 of 4096"},
        {"GPT at 512, read at 512",
         [](SparseDisk& d) { WriteGpt(d, 512, 2048, 200000); },
         kGiB,
         512,
         "gpt",
         {{1, 512}},
         "LBA 1 of 512"},
        {"GPT at 512 with a broken CRC is no GPT",
         [](SparseDisk& d) { WriteGpt(d, 512, 2048, 200000, false); },
         kGiB,
         512,
         "mbr",
         {},
         ""},
        {"blank disk", [](SparseDisk&) {}, kGiB, 512, "none", {}, ""},
        {"disk smaller than a sector", [](SparseDisk&) {}, 100, 512, "none", {}, ""},
        {"a sector size that is neither",
         [](SparseDisk& d) { d.Write(0, FatBoot(4096)); },
         kGiB,
         2048,
         "none",
         {},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SparseDisk disk(c.diskBytes);
        c.write(disk);
        const sector_size::Truth truth =
            sector_size::Judge(c.presented, disk.size(), disk.Reader());
        EXPECT_EQ(truth.layout, c.layout);
        // Has to stop the row on a mismatch, because the loop below indexes truth.volumes by the
        // expected count.
        ASSERT_EQ(truth.volumes.size(), c.volumes.size());
        bool other = false;
        for (std::size_t i = 0; i < c.volumes.size(); ++i) {
            EXPECT_EQ(truth.volumes[i].number, c.volumes[i].first);
            EXPECT_EQ(truth.volumes[i].sectorBytes, c.volumes[i].second);
            // A size of 0 is unknown and does not count as a different size, so the entry that
            // fits at neither size must produce no message.
            other = other || (c.volumes[i].second != 0 && c.volumes[i].second != c.presented);
        }
        if (!c.volumes.empty()) {
            EXPECT_NE(truth.volumes[0].evidence.find(c.evidence), std::string::npos)
                << truth.volumes[0].evidence;
        }
        EXPECT_EQ(truth.OtherSize().has_value(), other);
        // One message is enough because no row has more than one volume.
        EXPECT_EQ(truth.Messages().size(), other ? 1u : 0u);
    }
}

TEST(SectorSizeTruth, MessageNamesTheVolumeAndTheSize) {
    SparseDisk disk(kGiB);
    disk.Write(0, Mbr(0x0C, 256, 200000));
    disk.Write(256ull * 4096, FatBoot(4096));
    const sector_size::Truth truth = sector_size::Judge(512, disk.size(), disk.Reader());
    ASSERT_EQ(truth.Messages().size(), 1u);
    EXPECT_EQ(truth.Messages()[0],
              "volume 1 was written with 4096-byte sectors: its data is intact; read it through "
              "an enclosure with 4096-byte sectors");
    // An empty optional never equals a value, so this also fails when no other size was found.
    EXPECT_EQ(truth.OtherSize(), 4096u);
}

// A table written with the other size whose volume holds nothing to tell
// the size from: no volume message, one finding for the table; a volume
// message when there is one, and nothing on a consistent disk.
TEST(SectorSizeTruth, FindingsNameTheTableWhenNoVolumeTells) {
    SparseDisk tableOnly(kGiB);
    WriteGpt(tableOnly, 4096, 256, 200000);
    // Zeroes the entry just written at LBA 2. The header keeps its valid CRC, which covers the
    // header alone, so the table is still recognized at 4096 but lists no volume.
    tableOnly.Write(2ull * 4096, std::vector<std::uint8_t>(128, 0)); // no partition in it
    const sector_size::Truth table = sector_size::Judge(512, tableOnly.size(), tableOnly.Reader());
    ASSERT_EQ(table.OtherSize(), 4096u);
    EXPECT_TRUE(table.Messages().empty());
    EXPECT_EQ(table.Findings(),
              std::vector<std::string>{
                  "the partition table was written with 4096-byte sectors: its data is "
                  "intact; read it through an enclosure with 4096-byte sectors"});

    SparseDisk volume(kGiB);
    volume.Write(0, Mbr(0x0C, 256, 200000));
    volume.Write(256ull * 4096, FatBoot(4096));
    const sector_size::Truth withVolume = sector_size::Judge(512, volume.size(), volume.Reader());
    // With a volume to name, the findings are just the volume messages; the table is not reported
    // a second time.
    EXPECT_EQ(withVolume.Findings(), withVolume.Messages());

    SparseDisk consistent(kGiB);
    consistent.Write(0, Mbr(0x0C, 2048, 200000));
    consistent.Write(2048ull * 512, FatBoot(512));
    EXPECT_TRUE(sector_size::Judge(512, consistent.size(), consistent.Reader()).Findings().empty());
}

TEST(SectorSizeTruth, ReadsAreBoundedAndShortReadsTolerated) {
    // A layout of the other size makes Judge look beyond the presented size, so the limits below
    // cover a search that has to try both.
    SparseDisk disk(kGiB);
    WriteGpt(disk, 4096, 256, 200000);
    std::size_t reads = 0;
    std::size_t bytes = 0;
    const sector_size::ReadBytes full = disk.Reader();
    // Every read comes back one byte short.
    const sector_size::ReadBytes shortReads = [&](std::uint64_t offset, std::size_t length) {
        ++reads;
        // Adds up what was asked for, not what came back, so the bound applies to the requests
        // themselves.
        bytes += length;
        std::vector<std::uint8_t> out = full(offset, length);
        // A read past the end of the disk may already be empty, and pop_back on an empty vector is
        // undefined.
        if (!out.empty()) {
            out.pop_back();
        }
        return out;
    };
    const sector_size::Truth truth = sector_size::Judge(512, disk.size(), shortReads);
    EXPECT_EQ(truth.tableSectorBytes, 4096u);
    EXPECT_EQ(truth.volumes.size(), 1u); // the 128 entries less one byte: the first is whole
    EXPECT_LE(reads, 2u);
    // Room for 8192 bytes, two sectors of 4096, plus a full array of 128 entries of 128 bytes:
    // 24576 in all.
    EXPECT_LE(bytes, 8192u + 128u * 128u);
}

} // namespace
