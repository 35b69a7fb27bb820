/*
 * Checks the partition table built for a disk used as a single partition, first as plain data and
 * then as bytes on a simulated disk. BuildWholeDiskLayout turns a geometry and a partition type
 * into four entries or refuses, and planFat32Volume confirms that the largest results can still be
 * formatted. WriteWholeDiskLayout needs a CUsbDrive on which SelectDrive has succeeded; the test
 * then reads sector 0 back and looks at the volume that appears.
 */
#include "drive/usb_drive.h"
#include "drive/whole_disk_layout.h"
#include "format/fat32_geometry.h"
#include "platform/platform.h"
#include "tests/support/sim_fixture.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>

namespace {

platform::DiskGeometry Geometry(std::int64_t cylinders, std::uint32_t heads, std::uint32_t spt,
                                std::uint32_t bps,
                                platform::MediaType media = platform::MediaType::Fixed) {
    platform::DiskGeometry g;
    g.cylinders = cylinders;
    g.tracksPerCylinder = heads;
    g.sectorsPerTrack = spt;
    g.bytesPerSector = bps;
    g.mediaType = media;
    return g;
}

TEST(WholeDiskLayout, OnePartitionFromSector2048OverWholeCylinders) {
    // 60801 * 255 * 63 gives 976,768,065 sectors. Taking off the 2048 in front of the partition
    // leaves 976,766,017, which times 512 is the length expected below.
    const auto layout = BuildWholeDiskLayout(Geometry(60801, 255, 63, 512), 0x0B);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->signature, 0xDEADBEAFu);
    const auto& first = layout->entries[0];
    EXPECT_EQ(first.startingOffset, 1048576);
    EXPECT_EQ(first.length, 500104200704LL); // 976 766 017 sectors
    EXPECT_EQ(first.hiddenSectors, 2048u);
    EXPECT_EQ(first.number, 1u);
    EXPECT_EQ(first.type, 0x0B);
    EXPECT_FALSE(first.bootIndicator);
    EXPECT_TRUE(first.recognized);
    EXPECT_TRUE(first.rewrite);
    // The unused entries are marked for rewriting too, so that entries of an earlier table do not
    // survive next to the new one.
    for (int i = 1; i < 4; ++i) {
        EXPECT_TRUE(layout->entries[i].rewrite);
        EXPECT_EQ(layout->entries[i].length, 0);
        EXPECT_EQ(layout->entries[i].type, 0);
    }
}

TEST(WholeDiskLayout, Sector4096StartsAtByte8MiB) {
    // The start is fixed in sectors, not in bytes: 2048 * 4096 = 8,388,608.
    const auto layout = BuildWholeDiskLayout(Geometry(30400, 255, 63, 4096), 0x07);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->entries[0].startingOffset, 8388608);
    EXPECT_EQ(layout->entries[0].type, 0x07);
}

TEST(WholeDiskLayout, RefusedGeometries) {
    // A disk needs more than 2048 sectors to hold a partition at all. 1 * 32 * 64 is exactly 2048
    // and leaves a length of zero; 1 * 16 * 63 is 1008 and would make it negative.
    struct Case {
        const char* what;
        platform::DiskGeometry geometry;
    } cases[] = {
        {"unknown media", Geometry(60801, 255, 63, 512, platform::MediaType::Unknown)},
        {"2048 sectors in all", Geometry(1, 32, 64, 512)},
        {"fewer than 2048 sectors", Geometry(1, 16, 63, 512)},
        {"no cylinders", Geometry(0, 255, 63, 512)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(BuildWholeDiskLayout(c.geometry, 0x0B)) << c.what;
    }
}

// Above 2 TiB the partition is capped at 4,294,967,294 sectors, the largest
// volume FAT32 takes: 0xFFFFFFFF sectors would be refused as too big after
// the new table was written. Both sides of the cap.
TEST(WholeDiskLayout, PartitionStopsAtTheLargestFat32Volume) {
    // The divisors 3, 2 and 7 divide their totals exactly, so no sector is lost to rounding and
    // each case lands precisely on its side of the cap. In the last case 364801 * 16065 is
    // 5,860,528,065 sectors, which cut to 32 bits would be only 1,565,560,769.
    struct Case {
        const char* what;
        std::int64_t cylinders; // of `heads` one-sector tracks (32-bit cylinder counts)
        std::uint32_t heads;
        std::uint64_t expected;
    } cases[] = {
        {"one sector under the cap", (4294967293LL + 2048) / 3, 3, 4294967293ULL},
        {"exactly the cap", (4294967294LL + 2048) / 2, 2, 4294967294ULL},
        {"one sector over the cap", (4294967295LL + 2048) / 7, 7, 4294967294ULL},
        // 3 TB: the 32-bit product of the geometry would wrap.
        {"3 TB", 5860533168LL / (255 * 63), 255 * 63, 4294967294ULL},
    };
    for (const auto& c : cases) {
        const auto layout = BuildWholeDiskLayout(Geometry(c.cylinders, c.heads, 1, 512), 0x0C);
        ASSERT_TRUE(layout) << c.what;
        EXPECT_EQ(layout->entries[0].length, static_cast<std::int64_t>(c.expected) * 512) << c.what;
        // Planning the volume with the same length and offset proves that the cap and the FAT32
        // limit agree.
        const Fat32Plan plan =
            planFat32Volume(layout->entries[0].length, layout->entries[0].startingOffset, 512);
        EXPECT_EQ(plan.status, Fat32Status::Ok) << c.what;
    }
}

class WholeDiskLayoutOnMachine : public tarvo_test::SimFixture {};

TEST_F(WholeDiskLayoutOnMachine, WritesTheMbrAndTheVolumeGetsALetter) {
    // 64 heads of 32 sectors make cylinders of 2048 sectors, so the disk is exactly 1024 cylinders
    // and the partition reaches its last sector. The two old partitions are there to be replaced.
    UseBench(R"({"letterDelayMs": 100, "disks":[
        {"id":"d","sectors":2097152,"heads":64,"sectorsPerTrack":32,
         "partitions":[{"start":63,"sectors":100000,"type":"0x0C"},
                       {"start":200000,"sectors":100000,"type":"0x07"}]}]})");
    CUsbDrive drive;
    ASSERT_EQ(drive.SelectDrive(0), 1);
    const std::uint32_t types[] = {0x0B};
    ASSERT_EQ(WriteWholeDiskLayout(&drive, types), 1);
    drive.CloseHandleLocked();

    std::array<std::uint8_t, 512> mbr{};
    ASSERT_TRUE(machine().FindDisk("d")->ReadBlocks(0, mbr));
    // In an MBR the disk signature is at byte 440 and the table at 446, with 16 bytes per entry.
    // Within an entry the type is at 4, the first sector at 8 and the sector count at 12.
    std::uint32_t signature = 0, start = 0, count = 0;
    std::memcpy(&signature, &mbr[440], 4);
    std::memcpy(&start, &mbr[446 + 8], 4);
    std::memcpy(&count, &mbr[446 + 12], 4);
    EXPECT_EQ(signature, 0xDEADBEAFu);
    EXPECT_EQ(mbr[446 + 4], 0x0B);
    EXPECT_EQ(start, 2048u);
    EXPECT_EQ(count, 2097152u - 2048u);
    for (int entry = 1; entry < 4; ++entry) {
        for (int b = 0; b < 16; ++b) {
            EXPECT_EQ(mbr[446 + 16 * entry + b], 0) << "entry " << entry;
        }
    }
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);

    // The system re-read the table: the one new volume gets the lowest letter.
    platform::Current().system().Sleep(200);
    // The bench hands out letters after 100 ms, so the volumes are read only after the longer
    // sleep.
    const auto volumes = machine().Volumes();
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].letter, 'C');
    EXPECT_EQ(volumes[0].startSector, 2048u);
    EXPECT_EQ(volumes[0].type, 0x0B);
}

TEST_F(WholeDiskLayoutOnMachine, ClosedBackEndWritesNothing) {
    UseBench(R"({"disks":[{"id":"d","sectors":2097152}]})");
    CUsbDrive drive;
    const std::uint32_t types[] = {0x0B};
    // SelectDrive was not called, so there is no open drive to write to and the result is 0.
    EXPECT_EQ(WriteWholeDiskLayout(&drive, types), 0);
}

} // namespace
