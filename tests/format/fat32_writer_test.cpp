// The FAT32 writer on the simulated machine: what lands where on the disk
// image, for the 500 GB layout, a partition at sector 63 and 4096-byte
// sectors; the verification pass with a bad range; and every failure row
// with its messages, result, progress and what is (not) written.

#include "drive/whole_disk_layout.h"
#include "format/bad_ranges.h"
#include "format/boot/fat32_boot_program.h"
#include "format/fat32_geometry.h"
#include "format/fat32_records.h"
#include "format/fat32_writer.h"
#include "format/format_runs.h"
#include "format/format_stop.h"
#include "format_fixture.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <tuple>

namespace format_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t kMarker = 0xEE;

class Fat32Writer : public FormatFixture {};

Bytes FirstFatSector(std::uint32_t bps) {
    Bytes s(bps, 0);
    const std::uint8_t head[12] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF,
                                   0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
    std::memcpy(s.data(), head, sizeof head);
    return s;
}

// The 500 GB disk of the layout rules as one partition at sector 64: every
// record and field read back from the image, the cleared range exactly, the
// data area beyond cluster 2 untouched.
TEST_F(Fat32Writer, Writes500GBLayoutAndFieldsInPlace) {
    UseVolume({.sectors = 976773104, .start = 64, .sectorBytes = 512, .tail = 0, .type = 0x07});
    const std::uint64_t markers[] = {67, 100, 119300, 238496, 238559, 238560, 976773100};
    for (const std::uint64_t lba : markers) {
        FillSector(lba, kMarker);
    }
    std::set<int> progressAtCommands;
    counting().onScsi = [&](const platform::ScsiRequest&) {
        progressAtCommands.insert(g_nFat32Progress.load());
    };

    g_nFat32Progress = 5;
    ASSERT_TRUE(format_volume_fat32(kLetter, true));
    EXPECT_EQ(g_nFat32Progress, 93);
    EXPECT_EQ(progressAtCommands, std::set<int>{8}); // quick: 8 → 93, no verification
    EXPECT_EQ(counting().verifyCommands(), 0u);
    EXPECT_TRUE(BoxTexts().empty());

    const Bytes boot = ReadSector(64);
    EXPECT_EQ(Bytes(boot.begin(), boot.begin() + 11),
              (Bytes{0xEB, 0x58, 0x90, 'M', 'S', 'W', 'I', 'N', '4', '.', '1'}));
    EXPECT_EQ(Le16(boot, 11), 512u);       // BPB_BytsPerSec
    EXPECT_EQ(boot[13], 64);               // BPB_SecPerClus
    EXPECT_EQ(Le16(boot, 14), 32u);        // BPB_RsvdSecCnt
    EXPECT_EQ(boot[16], 2);                // BPB_NumFATs
    EXPECT_EQ(Le16(boot, 17), 0u);         // BPB_RootEntCnt
    EXPECT_EQ(Le16(boot, 19), 0u);         // BPB_TotSec16
    EXPECT_EQ(boot[21], 0xF8);             // BPB_Media
    EXPECT_EQ(Le16(boot, 22), 0u);         // BPB_FATSz16
    EXPECT_EQ(Le16(boot, 24), 63u);        // BPB_SecPerTrk
    EXPECT_EQ(Le16(boot, 26), 255u);       // BPB_NumHeads
    EXPECT_EQ(Le32(boot, 28), 64u);        // BPB_HiddSec
    EXPECT_EQ(Le32(boot, 32), 976724704u); // BPB_TotSec32
    EXPECT_EQ(Le32(boot, 36), 119200u);    // BPB_FATSz32
    EXPECT_EQ(Le16(boot, 40), 0u);         // BPB_ExtFlags
    EXPECT_EQ(Le16(boot, 42), 0u);         // BPB_FSVer
    EXPECT_EQ(Le32(boot, 44), 2u);         // BPB_RootClus
    EXPECT_EQ(Le16(boot, 48), 1u);         // BPB_FSInfo
    EXPECT_EQ(Le16(boot, 50), 6u);         // BPB_BkBootSec
    EXPECT_EQ(std::count(boot.begin() + 52, boot.begin() + 64, 0), 12);
    EXPECT_EQ(boot[64], 0x80); // BS_DrvNum
    EXPECT_EQ(boot[65], 0);
    EXPECT_EQ(boot[66], 0x29);              // BS_BootSig
    EXPECT_EQ(Le32(boot, 67), 0x16033052u); // BS_VolID from 2021-03-15 14:30:45.678
    EXPECT_EQ(std::string(boot.begin() + 71, boot.begin() + 82), "NO NAME    ");
    EXPECT_EQ(std::string(boot.begin() + 82, boot.begin() + 90), "FAT32   ");
    EXPECT_TRUE(std::equal(Fat32BootCode().begin(), Fat32BootCode().end(), boot.begin() + 90));
    EXPECT_EQ(boot[510], 0x55);
    EXPECT_EQ(boot[511], 0xAA);

    const Bytes fsInfo = ReadSector(65);
    EXPECT_EQ(Le32(fsInfo, 0), 0x41615252u);
    EXPECT_EQ(Le32(fsInfo, 484), 0x61417272u);
    EXPECT_EQ(Le32(fsInfo, 488), 15257597u);
    EXPECT_EQ(Le32(fsInfo, 492), 3u);
    EXPECT_EQ(Le32(fsInfo, 508), 0xAA550000u);
    Bytes rest = fsInfo; // every byte but the five fields is zero
    for (const std::size_t at : {0, 484, 488, 492, 508}) {
        std::fill_n(rest.begin() + static_cast<std::ptrdiff_t>(at), 4, 0);
    }
    EXPECT_EQ(rest, Bytes(512, 0));

    const Bytes sector2 = ReadSector(66);
    EXPECT_TRUE(std::equal(Fat32BootSector2().begin(), Fat32BootSector2().end(), sector2.begin()));

    // Backup boot record at relative 6..8.
    EXPECT_EQ(ReadSector(70), boot);
    EXPECT_EQ(ReadSector(71), fsInfo);
    EXPECT_EQ(ReadSector(72), sector2);
    for (const std::uint64_t lba : {67, 68, 69, 73, 95}) {
        EXPECT_TRUE(SectorIsZero(lba)) << lba;
    }
    // FAT 1 at 96, FAT 2 at 119,296; their other sectors and cluster 2 zero.
    EXPECT_EQ(ReadSector(96), FirstFatSector(512));
    EXPECT_EQ(ReadSector(119296), FirstFatSector(512));
    for (const std::uint64_t lba : {97, 100, 119295, 119300, 238495, 238496, 238559}) {
        EXPECT_TRUE(SectorIsZero(lba)) << lba;
    }
    // Nothing beyond the cleared range (64 … 238,559) is touched.
    EXPECT_TRUE(SectorIs(238560, kMarker));
    EXPECT_TRUE(SectorIs(976773100, kMarker));

    // Clearing 238,496 sectors in pieces of 128, each written and read back,
    // plus two READ CAPACITYs and the eight sector writes.
    EXPECT_EQ(counting().scsiCommands(), 2u + 2u * ((238496 + 127) / 128) + 8u);

    // Partition type FAT32 (LBA) in the table; volume dismounted and unlocked.
    const auto volume = machine().VolumeByLetter(kLetter);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->type, 0x0C);
    EXPECT_EQ(ReadSector(0)[446 + 4], 0x0C);
    EXPECT_FALSE(volume->mounted);
    EXPECT_EQ(volume->lockedBy, platform::kNullHandle);
}

// The whole-disk partition of a 3 TB disk with 512-byte sectors is the
// largest volume FAT32 takes, and is formatted without a box.
TEST_F(Fat32Writer, WholeDiskPartitionOfA3TBDiskFormats) {
    platform::DiskGeometry disk;
    disk.cylinders = 5860533168LL / (255 * 63);
    disk.tracksPerCylinder = 255;
    disk.sectorsPerTrack = 63;
    disk.bytesPerSector = 512;
    disk.mediaType = platform::MediaType::Fixed;
    const auto layout = BuildWholeDiskLayout(disk, kFat32LbaPartitionType);
    ASSERT_TRUE(layout);
    const auto sectors = static_cast<std::uint64_t>(layout->entries[0].length) / 512;
    EXPECT_EQ(sectors, 4294967294u);
    UseVolume({.sectors = sectors, .start = 2048, .sectorBytes = 512, .tail = 4096, .type = 0x0C});
    ASSERT_TRUE(format_volume_fat32(kLetter, true));
    EXPECT_TRUE(BoxTexts().empty());
    EXPECT_EQ(Le32(ReadSector(2048), 32),
              planFat32Volume(layout->entries[0].length, layout->entries[0].startingOffset, 512)
                  .geometry.volumeSectors);
}

TEST_F(Fat32Writer, PartitionAtSector63KeepsTheFatOnAMultipleOf8) {
    UseVolume({.sectors = 200000, .start = 63, .sectorBytes = 512, .tail = 0, .type = 0x07});
    ASSERT_TRUE(format_volume_fat32(kLetter, true));
    const Bytes boot = ReadSector(63);
    EXPECT_EQ(Le16(boot, 14), 33u);
    EXPECT_EQ(Le32(boot, 28), 63u);
    EXPECT_EQ(ReadSector(69), boot);
    EXPECT_EQ(Le32(ReadSector(64), 0), 0x41615252u);
    EXPECT_EQ(Le32(ReadSector(70), 0), 0x41615252u);
    EXPECT_EQ(ReadSector(65)[511], 0xAA);
    EXPECT_EQ(ReadSector(71)[511], 0xAA);
    EXPECT_EQ(ReadSector(96), FirstFatSector(512)); // FAT 1 at absolute 96
    const std::uint32_t fat = Le32(boot, 36);
    EXPECT_EQ(ReadSector(96 + fat), FirstFatSector(512));
    EXPECT_EQ((96 + fat) % 8, 0u);
}

TEST_F(Fat32Writer, SectorsOf4096BytesCarryTheSecondBootSignature) {
    UseVolume({.sectors = 300000, .start = 8, .sectorBytes = 4096, .tail = 0, .type = 0x07});
    ASSERT_TRUE(format_volume_fat32(kLetter, true));
    const Bytes boot = ReadSector(8);
    EXPECT_EQ(Le16(boot, 11), 4096u);
    EXPECT_EQ(Le16(boot, 14), 32u);
    EXPECT_EQ(boot[510], 0x55);
    EXPECT_EQ(boot[511], 0xAA);
    EXPECT_EQ(boot[4094], 0x55);
    EXPECT_EQ(boot[4095], 0xAA);
    for (const std::uint64_t lba : {9, 10}) { // FSInfo and boot-record sector 2
        const Bytes s = ReadSector(lba);
        EXPECT_EQ(s[510], 0x55);
        EXPECT_EQ(s[511], 0xAA);
        EXPECT_EQ(std::count(s.begin() + 512, s.end(), 0), 4096 - 512) << lba;
    }
    EXPECT_EQ(ReadSector(14), boot);
    EXPECT_EQ(ReadSector(40), FirstFatSector(4096));
}

// A full format verifies 35 MiB in pieces of 16, 16 and 3 MiB; one bad
// sector in the second piece makes it split down to 128 KiB, first halves
// first, and the format still succeeds.
TEST_F(Fat32Writer, VerificationHalvesAFailingPieceDownTo128KiB) {
    constexpr std::uint64_t MiB = 1048576, KiB = 1024;
    UseVolume(
        {.sectors = 35 * MiB / 512, .start = 64, .sectorBytes = 512, .tail = 0, .type = 0x07});
    sim::FaultDesc bad;
    bad.target = "disk:d";
    bad.operation = "verify";
    bad.kind = "fail";
    bad.lba = 64 + (21 * MiB + 4 * KiB) / 512;
    bad.blocks = 1;
    machine().AddFault(bad);

    std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> calls;
    std::vector<int> progressAtVerify;
    counting().onVerify = [&](std::uint64_t offset, std::uint64_t length, bool ok) {
        calls.emplace_back(offset, length, ok);
        progressAtVerify.push_back(g_nFat32Progress.load());
    };
    std::set<int> progressAtScsi;
    counting().onScsi = [&](const platform::ScsiRequest&) {
        progressAtScsi.insert(g_nFat32Progress.load());
    };
    g_nFat32Progress = 5;
    ASSERT_TRUE(format_volume_fat32(kLetter, false));

    const std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> expected = {
        {0, 16 * MiB, true},
        {16 * MiB, 16 * MiB, false},
        {16 * MiB, 8 * MiB, false},
        {16 * MiB, 4 * MiB, true},
        {20 * MiB, 4 * MiB, false},
        {20 * MiB, 2 * MiB, false},
        {20 * MiB, 1 * MiB, true},
        {21 * MiB, 1 * MiB, false},
        {21 * MiB, 512 * KiB, false},
        {21 * MiB, 256 * KiB, false},
        {21 * MiB, 128 * KiB, false}, // nominal 128 KiB: passed over
        {21 * MiB + 128 * KiB, 128 * KiB, true},
        {21 * MiB + 256 * KiB, 256 * KiB, true},
        {21 * MiB + 512 * KiB, 512 * KiB, true},
        {22 * MiB, 2 * MiB, true},
        {24 * MiB, 8 * MiB, true},
        {32 * MiB, 3 * MiB, true}, // the short last piece with its own length
    };
    EXPECT_EQ(calls, expected);
    // Two whole pieces: steps of 85 / 3 from 8, shown after each piece.
    ASSERT_EQ(progressAtVerify.size(), expected.size());
    EXPECT_EQ(progressAtVerify.front(), 8);
    EXPECT_EQ(progressAtVerify[1], 36);
    EXPECT_EQ(progressAtVerify.back(), 64);
    // Clearing and writing come after the verification: READ CAPACITY at 8,
    // everything else at 93.
    EXPECT_EQ(progressAtScsi, (std::set<int>{8, 93}));
    EXPECT_EQ(g_nFat32Progress, 93);
}

// ---------------------------------------------------------------- failures

struct FailureRow {
    std::string name;
    VolumeShape shape;
    std::function<void(FormatFixture&, sim::Machine&, tarvo_bench::CountingPlatform&)> setup;
    std::vector<std::string> boxes;
    int progress = 0;
    bool nothingWritten = true;
    std::uint8_t partitionTypeAfter = 0x07;
};

sim::FaultDesc Fault(std::string target, std::string operation, std::string kind,
                     std::optional<std::uint64_t> lba = std::nullopt, int after = 0,
                     int count = -1) {
    sim::FaultDesc f;
    f.target = std::move(target);
    f.operation = std::move(operation);
    f.kind = std::move(kind);
    f.lba = lba;
    f.blocks = 1;
    f.after = after;
    f.count = count;
    return f;
}

constexpr VolumeShape kSmall{
    .sectors = 200000, .start = 64, .sectorBytes = 512, .tail = 0, .type = 0x07};
const std::uint64_t kSmallFat1 = 64 + 32;
const std::uint64_t kSmallFat2 =
    kSmallFat1 + planFat32Volume(200000 * 512, 64 * 512, 512).geometry.fatSizeSectors;

void AddFault(sim::Machine& m, sim::FaultDesc f) {
    m.AddFault(f);
}

const FailureRow kFailureRows[] = {
    // Five failed opens and no sixth: a sixth attempt would succeed.
    {"OpenFailsFiveTimes",
     kSmall,
     [](auto&, auto& m, auto&) {
         AddFault(m, Fault("volume:E", "open", "fail", std::nullopt, 0, 5));
     },
     {},
     5},
    {"LockRefused",
     kSmall,
     [](auto&, auto& m, auto&) {
         AddFault(m, Fault("volume:E", "lock", "refuse", std::nullopt, 0, 1));
     },
     {},
     8},
    {"GeometryFails",
     kSmall,
     [](auto&, auto&, auto& c) {
         c.geometryFilter = [](auto) { return std::optional<platform::DiskGeometry>(); };
     },
     {},
     8},
    {"PartitionInformationFails",
     kSmall,
     [](auto&, auto&, auto& c) {
         c.partitionFilter = [](auto) { return std::optional<platform::PartitionInfo>(); };
     },
     {},
     8},
    {"ZeroBytesPerSector",
     kSmall,
     [](auto&, auto&, auto& c) {
         c.geometryFilter = [](auto g) {
             g->bytesPerSector = 0;
             return g;
         };
     },
     {kFat32ZeroSectorSizeMessage, kFat32TooSmallMessage},
     8},
    {"Only65535Sectors",
     {.sectors = 65535, .start = 64, .sectorBytes = 512, .tail = 0, .type = 0x07},
     [](auto&, auto&, auto&) {},
     {kFat32TooSmallMessage},
     8},
    {"TooBig",
     {.sectors = 4294967295ull, .start = 64, .sectorBytes = 512, .tail = 0, .type = 0x07},
     [](auto&, auto&, auto&) {},
     {kFat32TooBigMessage},
     8},
    // 268,435,454 clusters: cluster numbers would reach the "bad" and
    // "end of chain" values. Refused like a volume too big for FAT32.
    {"TooManyClustersOn4096ByteSectors",
     {.sectors = 2148007968ull, .start = 8, .sectorBytes = 4096, .tail = 0, .type = 0x07},
     [](auto&, auto&, auto&) {},
     {kFat32TooBigMessage},
     8},
    {"TooFewClustersAfterLayout",
     {.sectors = 65536, .start = 64, .sectorBytes = 512, .tail = 0, .type = 0x07},
     [](auto&, auto&, auto&) {},
     {kFat32TooSmallMessage},
     93},
    {"DeviceBlocksDifferFromGeometry",
     {.sectors = 1000000, .start = 64, .sectorBytes = 512, .tail = 0, .type = 0x07},
     [](auto&, auto&, auto& c) {
         c.geometryFilter = [](auto g) {
             g->bytesPerSector = 4096;
             return g;
         };
     },
     {},
     8},
    {"ReadCapacityRejectedOn4096ByteDisk",
     {.sectors = 100000, .start = 8, .sectorBytes = 4096, .tail = 0, .type = 0x07},
     [](auto&, auto& m, auto&) { AddFault(m, Fault("disk:d", "readCapacity", "scsiStatus")); },
     {},
     8},
    {"ClearingWriteFails",
     kSmall,
     [](auto&, auto& m, auto&) { AddFault(m, Fault("disk:d", "write", "fail", kSmallFat1 + 5)); },
     {},
     93,
     false},
    {"ClearedSectorReadsBackNonZero",
     kSmall,
     [](auto&, auto& m, auto&) {
         AddFault(m, Fault("disk:d", "read", "nonZeroReadBack", kSmallFat2 + 3));
     },
     {},
     93,
     false},
    {"SectorWriteRejectedWithCheckCondition",
     kSmall,
     [](auto&, auto& m, auto&) {
         // The clearing writes FAT 2's first sector once; the fault hits the
         // record write after it.
         AddFault(m, Fault("disk:d", "write", "scsiStatus", kSmallFat2, 1));
     },
     {},
     93,
     false},
    {"PartitionTypeChangeFails",
     kSmall,
     [](auto&, auto& m, auto&) { AddFault(m, Fault("volume:E", "setPartitionType", "fail")); },
     {},
     93,
     false},
    {"DismountFails",
     kSmall,
     [](auto&, auto& m, auto&) { AddFault(m, Fault("volume:E", "dismount", "fail")); },
     {},
     93,
     false,
     0x0C},
};

class Fat32WriterFailure : public FormatFixture, public testing::WithParamInterface<FailureRow> {};

TEST_P(Fat32WriterFailure, FailsWithItsMessagesAndProgress) {
    const FailureRow& row = GetParam();
    UseVolume(row.shape);
    ASSERT_FALSE(HasFatalFailure());
    const std::uint64_t p = row.shape.start;
    for (const std::uint64_t lba : {p, p + 1, p + 32, p + 35}) {
        FillSector(lba, kMarker);
    }
    row.setup(*this, machine(), counting());

    g_nFat32Progress = 5;
    EXPECT_FALSE(format_volume_fat32(kLetter, true));
    EXPECT_EQ(g_nFat32Progress, row.progress);
    EXPECT_EQ(BoxTexts(), row.boxes);
    if (row.nothingWritten) {
        for (const std::uint64_t lba : {p, p + 1, p + 32, p + 35}) {
            EXPECT_TRUE(SectorIs(lba, kMarker)) << "sector " << lba << " was written";
        }
    }
    const auto volume = machine().VolumeByLetter(kLetter);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->type, row.partitionTypeAfter);

    // The writer's handle is closed on every way out: the volume can be
    // opened and locked exclusively again.
    platform::Storage& storage = platform::Current().storage();
    const platform::Handle h = storage.Open("\\\\.\\E:", platform::OpenOptions{});
    ASSERT_NE(h, platform::kNullHandle);
    EXPECT_TRUE(storage.LockVolume(h));
    storage.Close(h);
}

INSTANTIATE_TEST_SUITE_P(Rows, Fat32WriterFailure, testing::ValuesIn(kFailureRows),
                         [](const auto& param) { return param.param.name; });

// ---------------------------------------------------------------- stop

// A stop requested while the writer works (here from the platform, after a
// given number of device commands): the run fails at the next boundary, and
// the volume holds no file system anyone recognises, neither the old one
// nor a half-written new one, unless the new one was already complete.
struct StopRow {
    std::string name;
    bool quick = true;
    // Called before each device command; true requests the stop.
    std::function<bool(const platform::ScsiRequest*, int verifyCalls)> stopAt;
    bool newFileSystemLeft = false;
    int maxVerifyCalls = 1 << 30;
    bool clearingCut = false; // the end of the area to clear is never reached
};

void PrintTo(const StopRow& row, std::ostream* os) {
    *os << row.name;
}

bool IsWrite(const platform::ScsiRequest* r) {
    return r != nullptr && r->cdb[0] == 0x2A;
}
int Blocks(const platform::ScsiRequest* r) {
    return r->cdb[7] << 8 | r->cdb[8];
}

const StopRow kStopRows[] = {
    // Three verification calls: the fourth is never sent.
    {"DuringVerification", false, [](auto*, int verifies) { return verifies == 3; }, false, 3,
     true},
    // After the first clearing piece is written.
    {"DuringClearing", true, [](auto* r, int) { return IsWrite(r) && Blocks(r) == 128; }, false,
     1 << 30, true},
    // After the boot sector and FSInfo are written, before boot-record sector 2.
    {"BetweenRecordWrites", true,
     [](auto* r, int) {
         static int records = 0;
         if (IsWrite(r) && Blocks(r) == 1 && ++records == 2) {
             records = 0;
             return true;
         }
         return false;
     }},
    // With the last record written the file system is complete: it stays,
    // and the run still reports that it did not end as asked.
    {"AfterTheLastRecord", true,
     [](auto* r, int) {
         static int records = 0;
         if (IsWrite(r) && Blocks(r) == 1 && ++records == 8) {
             records = 0;
             return true;
         }
         return false;
     },
     true},
};

class Fat32WriterStop : public FormatFixture, public testing::WithParamInterface<StopRow> {
protected:
    void TearDown() override {
        ClearFormatStop();
        FormatFixture::TearDown();
    }
};

TEST_P(Fat32WriterStop, EndsWithFailureAndNoUsableFileSystem) {
    const StopRow& row = GetParam();
    constexpr std::uint64_t kSectors = 100 * 2048; // 100 MiB: seven verification pieces
    UseVolume({.sectors = kSectors, .start = 64, .sectorBytes = 512, .tail = 0, .type = 0x07});
    ASSERT_FALSE(HasFatalFailure());
    // An old file system on the volume, recognised by the system.
    ASSERT_TRUE(format_volume_fat32(kLetter, true));
    ASSERT_TRUE(platform::Current().system().GetVolumeInformation("E:\\"));
    const Bytes oldBoot = ReadSector(64);
    const Fat32Geometry g = planFat32Volume(kSectors * 512, 64 * 512, 512).geometry;
    const std::uint64_t lastCleared = 64 + g.sectorsToClear - 1;
    FillSector(lastCleared, kMarker);

    int verifies = 0;
    counting().onVerify = [&](std::uint64_t, std::uint64_t, bool) {
        if (row.stopAt(nullptr, ++verifies)) {
            RequestFormatStop();
        }
    };
    counting().onScsi = [&](const platform::ScsiRequest& r) {
        if (row.stopAt(&r, verifies)) {
            RequestFormatStop();
        }
    };
    EXPECT_FALSE(format_volume_fat32(kLetter, row.quick));
    counting().onVerify = nullptr;
    counting().onScsi = nullptr;
    EXPECT_LE(verifies, row.maxVerifyCalls);
    EXPECT_EQ(g_nFat32Progress, 93);
    EXPECT_TRUE(BoxTexts().empty());

    const auto volume = machine().VolumeByLetter(kLetter);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->lockedBy, platform::kNullHandle);
    if (row.newFileSystemLeft) {
        EXPECT_EQ(Le32(ReadSector(64), 32), Le32(oldBoot, 32)); // the same layout, complete
        EXPECT_TRUE(platform::Current().system().GetVolumeInformation("E:\\"));
        return;
    }
    // The boot record, its backup and the last sector are cleared; nothing
    // is recognised on the volume.
    for (const std::uint64_t lba :
         {std::uint64_t{64}, std::uint64_t{65}, std::uint64_t{70}, std::uint64_t{71},
          std::uint64_t{64 + 127}, 64 + kSectors - 1}) {
        EXPECT_TRUE(SectorIsZero(lba)) << lba;
    }
    EXPECT_FALSE(platform::Current().system().GetVolumeInformation("E:\\"));
    // Stopped before the clearing ended, or after it.
    EXPECT_EQ(SectorIs(lastCleared, kMarker), row.clearingCut);
}

INSTANTIATE_TEST_SUITE_P(Rows, Fat32WriterStop, testing::ValuesIn(kStopRows),
                         [](const auto& param) { return param.param.name; });

// A volume that reads cleanly gets the same bytes from a full format as
// from a quick one: the verification changes nothing on the disk.
TEST_F(Fat32Writer, CleanFullFormatWritesWhatAQuickOneWrites) {
    UseVolume({.sectors = 300000, .start = 64, .sectorBytes = 512, .tail = 0, .type = 0x07});
    const Fat32Geometry g = planFat32Volume(300000ll * 512, 64 * 512, 512).geometry;
    auto area = [&] {
        Bytes all;
        for (std::uint64_t lba = 64; lba < 64 + g.sectorsToClear; ++lba) {
            const Bytes s = ReadSector(lba);
            all.insert(all.end(), s.begin(), s.end());
        }
        return all;
    };
    ASSERT_TRUE(format_volume_fat32(kLetter, true));
    const Bytes quick = area();
    ASSERT_TRUE(format_volume_fat32(kLetter, false));
    EXPECT_EQ(area(), quick);
    EXPECT_TRUE(LastFormatBadRanges().ranges.empty());
}

} // namespace
} // namespace format_test
