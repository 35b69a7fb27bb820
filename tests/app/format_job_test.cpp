// Format jobs that succeed, on 512- and 4096-byte disks, by volume and over
// the whole disk, with the partition moved to a multiple of eight sectors
// where it needs it. Every result is checked with fsck.fat and blkid.
#include "app/tarvo_dlg.h"
#include "job_fixture.h"

#include <algorithm>

namespace apptest {
namespace {

struct SuccessCase {
    const char* name;
    std::uint32_t sectorBytes;
    std::uint64_t partitionStart; // of the bench's partition
    bool wholeDisk;
    const char* fileSystem;
    const char* label;
    // The partition the format leaves.
    std::uint32_t expectedStart;
    std::uint32_t expectedCount;
    bool moved; // the partition was moved to a multiple of 8
};

// 1 GiB disks: 2 097 152 sectors of 512 bytes (130 whole cylinders: 2 088 450
// sectors) or 262 144 sectors of 4096 bytes (16 cylinders: 257 040 sectors).
const SuccessCase kSuccesses[] = {
    {"Fat32VolumeAt2048", 512, 2048, false, "FAT32", "VOL512", 2048, 2095104, false},
    {"NtfsVolumeAt2048", 512, 2048, false, "NTFS", "NTFS512", 2048, 2095104, false},
    {"Fat32VolumeAt63On4KiBSectors", 4096, 63, false, "FAT32", "DESK4K", 64, 262080, true},
    {"NtfsVolumeAt63", 512, 63, false, "NTFS", "NTFS63", 64, 2097088, true},
    {"Fat32WholeDisk", 512, 63, true, "FAT32", "WHOLE", 2048, 2086402, false},
    {"NtfsWholeDiskOn4KiBSectors", 4096, 63, true, "NTFS", "WHOLE4K", 2048, 254992, false},
};

class FormatJobSucceeds : public JobTest, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(FormatJobSucceeds, AndTheToolsFindTheFileSystem) {
    const SuccessCase& c = GetParam();
    const bool fat32 = std::string(c.fileSystem) == "FAT32";
    // Another vendor disk first, so that the job has to take the right one.
    BenchDisk other = VendorDisk("other");
    other.product = "Other Drive";
    BenchDisk target =
        VendorDisk("target", c.partitionStart, fat32 ? "0x07" : "0x0C", c.sectorBytes);
    target.product = "Target Drive";
    Open({other, target}, R"("letterDelayMs":0,)");
    ASSERT_EQ(Devices(), QStringList({"0: Other Drive", "1: Target Drive"}));
    ChooseDevice("1: Target Drive");
    ASSERT_EQ(Drives(), QStringList({"Whole Hard Disk", "D:"}));
    ChooseDrive(c.wholeDisk ? "Whole Hard Disk" : "D:");
    ChooseFileSystem(c.fileSystem);
    dialog->m_edLabel->setText(c.label);
    recording->Clear();

    ASSERT_TRUE(RunJobToIdle());
    EXPECT_EQ(statuses.front(), QString("Getting Format Info..."));
    EXPECT_EQ(statuses.back(), QString("Format Success!"));
    EXPECT_EQ(statuses.contains("Ready Formatting..."), c.moved);
    EXPECT_EQ(JobBoxes(), std::vector<std::string>{});
    ExpectJobEnded();

    // The partition table and the waits.
    const auto [start, count] = MbrEntry("target", 0);
    EXPECT_EQ(start, c.expectedStart);
    EXPECT_EQ(count, c.expectedCount);
    const auto sleeps = recording->Sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 5000u), c.moved ? 1 : 0);
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 8000u), c.moved ? 1 : 0);
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 3000u), c.wholeDisk ? 1 : 0);
    // Sector 0 is read in the drive's sector size; it is written only to move the partition.
    // A whole-disk layout is followed by the clearing of its new partition's
    // first 64 KiB and last sector, nothing else.
    std::vector<DriveIo> sectorZero;
    std::vector<DriveIo> clears;
    for (const DriveIo& io : recording->DriveIos()) {
        (io.offset == 0 ? sectorZero : clears).push_back(io);
    }
    if (c.wholeDisk) {
        const std::uint64_t first = 2048ull * c.sectorBytes;
        const std::uint64_t last = (std::uint64_t{start} + count - 1) * c.sectorBytes;
        ASSERT_EQ(clears.size(), 2u);
        EXPECT_TRUE(clears[0].write && clears[0].offset == first && clears[0].bytes == 65536u);
        EXPECT_TRUE(clears[1].write && clears[1].offset == last &&
                    clears[1].bytes == c.sectorBytes);
    } else {
        EXPECT_TRUE(clears.empty());
    }
    ASSERT_EQ(sectorZero.size(), c.moved ? 2u : 1u);
    EXPECT_FALSE(sectorZero[0].write);
    EXPECT_EQ(sectorZero[0].bytes, c.sectorBytes);
    if (c.moved) {
        EXPECT_TRUE(sectorZero[1].write);
        EXPECT_EQ(sectorZero[1].bytes, c.sectorBytes);
    }

    // What the tools find on the volume, and the label.
    const std::uint64_t offset = std::uint64_t{start} * c.sectorBytes;
    const std::string blkid = Blkid("target", offset);
    if (fat32) {
        EXPECT_NE(blkid.find("TYPE=\"vfat\""), std::string::npos) << blkid;
        EXPECT_NE(blkid.find("VERSION=\"FAT32\""), std::string::npos) << blkid;
        const auto fsck = FsckFat("target", offset, std::uint64_t{count} * c.sectorBytes);
        EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    } else {
        EXPECT_NE(blkid.find("TYPE=\"ntfs\""), std::string::npos) << blkid;
    }
    const auto info = platform::Current().system().GetVolumeInformation("D:\\");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->fileSystem, c.fileSystem);
    EXPECT_EQ(info->label, c.label);
    // The other disk is untouched.
    EXPECT_EQ(MbrEntry("other", 0), std::make_pair(2048u, 2095104u));
    EXPECT_EQ(Blkid("other", 2048 * 512).find("TYPE="), std::string::npos);

    // After the job the drive list shows the disk's volume again.
    EXPECT_EQ(Drives(), QStringList({"Whole Hard Disk", "D:"}));
}

INSTANTIATE_TEST_SUITE_P(Jobs, FormatJobSucceeds, ::testing::ValuesIn(kSuccesses),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(FormatJobSucceeds, AGptVolumeIsFormattedWithoutTouchingSectorZero) {
    // Its start is not a multiple of 8, but a GPT volume is never moved.
    BenchDisk gpt = VendorDisk("gpt");
    gpt.style = "gpt";
    gpt.partitions = {{63, 2000000, "0x07", "E"}};
    Open({gpt});
    ChooseDrive("E:");
    ChooseFileSystem("NTFS");
    recording->Clear();
    ASSERT_TRUE(RunJob());
    EXPECT_EQ(statuses.back(), QString("Format Success!"));
    EXPECT_TRUE(recording->DriveIos().empty());
    EXPECT_FALSE(statuses.contains("Ready Formatting..."));
    EXPECT_NE(Blkid("gpt", 63 * 512).find("TYPE=\"ntfs\""), std::string::npos);
}

TEST_F(FormatJobSucceeds, ThePhysicalDriveOfTheEntryIsFormattedNotTheOneItsDigitsBeginWith) {
    std::vector<BenchDisk> disks;
    for (int n = 0; n <= 10; ++n) {
        BenchDisk disk;
        disk.id = "disk" + std::to_string(n);
        disk.sectors = 65536;
        disk.usb = false;
        disks.push_back(disk);
    }
    disks[1] = VendorDisk("one");
    disks[1].partitions[0].letter = "E";
    disks[10] = VendorDisk("ten");
    disks[10].product = "Desk Drive";
    disks[10].partitions[0].letter = "K";
    Open(disks);
    ASSERT_EQ(Devices(), QStringList({"10: Desk Drive", "1: Portable Drive"}));
    ChooseDevice("10: Desk Drive");
    ChooseDrive("Whole Hard Disk");
    ChooseFileSystem("FAT32");
    ASSERT_TRUE(RunJob());
    EXPECT_EQ(statuses.back(), QString("Format Success!"));
    EXPECT_NE(Blkid("ten", 2048 * 512).find("VERSION=\"FAT32\""), std::string::npos);
    EXPECT_EQ(Blkid("one", 2048 * 512).find("TYPE="), std::string::npos);
    EXPECT_EQ(MbrEntry("one", 0), std::make_pair(2048u, 2095104u));
}

TEST_F(FormatJobSucceeds, ALabelTheFileSystemRefusesIsSaidAfterTheSuccess) {
    Open({VendorDisk("disk")}, R"("letterDelayMs":0,)");
    // The system's label step labels NTFS; FAT32 labels are written by our
    // own engine.
    machine().AddFault(MachineFault("volume:C", "setLabel", "fail"));
    ChooseDrive("C:");
    ChooseFileSystem("NTFS");
    ASSERT_TRUE(RunJobToIdle());
    EXPECT_EQ(statuses.back(), QString("Format Success!"));
    EXPECT_EQ(JobBoxes(), std::vector<std::string>(
                              {"The volume was formatted, but its label could not be set."}));
    EXPECT_NE(Blkid("disk", 2048 * 512).find("TYPE=\"ntfs\""), std::string::npos);
}

} // namespace
} // namespace apptest
