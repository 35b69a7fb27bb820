// The format job's failures: every row of its failure table with the status
// line and the box it leaves, the refusals of Start, and the cases where the
// job refuses rather than write to something the user did not choose.
#include "app/tarvo_dlg.h"
#include "job_fixture.h"

#include <algorithm>

namespace apptest {
namespace {

constexpr std::int64_t kReportedSectorSize = -1; // IDENTIFY as the drive answers

sim::FaultDesc Fault(const std::string& target, const std::string& operation,
                     std::optional<std::uint64_t> lba = std::nullopt, std::uint64_t blocks = 1) {
    sim::FaultDesc fault;
    fault.target = target;
    fault.operation = operation;
    fault.kind = "fail";
    fault.lba = lba;
    fault.blocks = blocks;
    return fault;
}

struct FailureRow {
    const char* name;
    std::uint64_t start; // of the disk's partition
    bool gptWithFive;    // a GPT disk with five volumes instead
    const char* drive;   // the drive-list entry chosen
    const char* fileSystem;
    std::uint32_t letterDelayMs;
    std::vector<sim::FaultDesc> faults; // added after the first refresh
    bool refusePartitionInfo;
    std::int64_t identifySectorBytes;
    const char* status;             // the status line the job ends with
    std::vector<std::string> boxes; // the boxes of the job
    bool tableUnchanged;            // sector 0 is as before
    std::size_t sectorZeroIos;      // reads and writes of sector 0 tried
};

const std::string kLetterChanged = "Drive Letter was changed. Please refresh, then format again.";

const FailureRow kFailures[] = {
    {"NoVolumeAfterTheLayout",
     2048,
     false,
     "Whole Hard Disk",
     "FAT32",
     600000,
     {},
     false,
     kReportedSectorSize,
     "Partition Access Denied(0)",
     {},
     false,
     0},
    // The layout is not written: the old volume is not formatted in its place.
    {"LayoutNotWritten",
     2048,
     false,
     "Whole Hard Disk",
     "FAT32",
     0,
     {Fault("disk:disk", "setLayout")},
     false,
     kReportedSectorSize,
     "Partition Access Denied(1)",
     {},
     true,
     0},
    {"VolumeDoesNotOpen",
     2048,
     false,
     "C:",
     "NTFS",
     0,
     {Fault("volume:C", "open")},
     false,
     kReportedSectorSize,
     "Get info failed.",
     {},
     true,
     0},
    {"PartitionInformationRefused",
     2048,
     false,
     "C:",
     "NTFS",
     0,
     {},
     true,
     kReportedSectorSize,
     "Partition Access Denied(2)",
     {},
     true,
     0},
    // Refused before the drive is identified (identification would fail here).
    {"FifthPartition",
     2048,
     true,
     "G:",
     "FAT32",
     0,
     {Fault("drive:disk_usb", "identify")},
     false,
     kReportedSectorSize,
     "There are too many partitions in one drive",
     {},
     true,
     0},
    {"IdentifyFailsFiveTimes",
     2048,
     false,
     "C:",
     "FAT32",
     0,
     {Fault("drive:disk_usb", "identify")},
     false,
     kReportedSectorSize,
     "Getting Format Info...",
     {"Failed to identify the drive!"},
     true,
     0},
    {"SectorZeroUnreadable",
     63,
     false,
     "C:",
     "FAT32",
     0,
     {Fault("disk:disk", "read", 0)},
     false,
     kReportedSectorSize,
     "Partition Access Denied(3)",
     {},
     true,
     1},
    {"SectorZeroUnwritable",
     63,
     false,
     "C:",
     "FAT32",
     0,
     {Fault("disk:disk", "write", 0)},
     false,
     kReportedSectorSize,
     "Partition Access Denied(4)",
     {},
     true,
     2},
    {"TableNotReRead",
     63,
     false,
     "C:",
     "FAT32",
     0,
     {Fault("disk:disk", "updateProperties")},
     false,
     kReportedSectorSize,
     "Partition Access Denied(5)",
     {},
     false,
     2},
    {"LetterGoneAfterTheReRead",
     63,
     false,
     "C:",
     "NTFS",
     600000,
     {},
     false,
     kReportedSectorSize,
     "Please refresh, then format.",
     {kLetterChanged},
     false,
     2},
    {"FormatRunFails",
     2048,
     false,
     "C:",
     "FAT32",
     0,
     {Fault("disk:disk", "write", 2048, 1u << 21)},
     false,
     kReportedSectorSize,
     "Format Failed!",
     {"Formatting cannot be completed."},
     true,
     1},
    // A logical sector size that is no real sector size: sector 0 is not touched.
    {"SectorSizeZero",
     63,
     false,
     "C:",
     "FAT32",
     0,
     {},
     false,
     0,
     "Partition Access Denied(3)",
     {},
     true,
     0},
    {"SectorSizeNotAMultipleOf512",
     63,
     false,
     "C:",
     "FAT32",
     0,
     {},
     false,
     1000,
     "Partition Access Denied(3)",
     {},
     true,
     0},
    {"SectorSizeAbsurd",
     63,
     false,
     "C:",
     "FAT32",
     0,
     {},
     false,
     131072,
     "Partition Access Denied(3)",
     {},
     true,
     0},
};

class FormatJobFails : public JobTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(FormatJobFails, WithItsStatusAndBoxAndTheWindowBack) {
    const FailureRow& row = GetParam();
    BenchDisk disk = VendorDisk("disk", row.start);
    if (row.gptWithFive) {
        disk.style = "gpt";
        disk.partitions.clear();
        for (std::uint64_t i = 0; i < 5; ++i) {
            disk.partitions.push_back({2048 + i * 200000, 190000, "0x07", ""});
        }
    }
    // A volume that must stay away for the whole job (the longest delay the
    // bench takes) is kept away for seconds of real time, so that the job's
    // ten 3-s passes end first also in a slow sanitizer build.
    const double timeScale = row.letterDelayMs == 600000 ? 0.01 : 0.001;
    Open({disk}, R"("letterDelayMs":)" + std::to_string(row.letterDelayMs) + ",", timeScale);
    ChooseDrive(row.drive);
    ChooseFileSystem(row.fileSystem);
    const auto tableBefore = MbrEntry("disk", 0);
    for (const sim::FaultDesc& fault : row.faults) {
        machine().AddFault(fault);
    }
    recording->refuseVolumePartitionInfo = row.refusePartitionInfo;
    recording->identifySectorBytes = row.identifySectorBytes;
    recording->Clear();

    ASSERT_TRUE(RunJob());
    EXPECT_EQ(dialog->StatusText(), QString(row.status)) << statuses.join(" | ").toStdString();
    EXPECT_FALSE(statuses.contains("Format Success!"));
    EXPECT_EQ(JobBoxes(), row.boxes);
    ExpectJobEnded();
    if (row.tableUnchanged) {
        EXPECT_EQ(MbrEntry("disk", 0), tableBefore);
    }
    const auto ios = recording->DriveIos();
    EXPECT_EQ(
        std::count_if(ios.begin(), ios.end(), [](const DriveIo& io) { return io.offset == 0; }),
        static_cast<std::ptrdiff_t>(row.sectorZeroIos));
    const auto sleeps = recording->Sleeps();
    const auto passes = std::count(sleeps.begin(), sleeps.end(), 3000u);
    if (std::string(row.name) == "NoVolumeAfterTheLayout") {
        EXPECT_EQ(passes, 10) << "ten passes of 3 s, then it gives up";
    }
    if (std::string(row.name) == "LayoutNotWritten") {
        EXPECT_EQ(passes, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(FailureTable, FormatJobFails, ::testing::ValuesIn(kFailures),
                         [](const auto& row) { return std::string(row.param.name); });

class StartRefuses : public JobTest {};

TEST_F(StartRefuses, WithoutADriveAndWhileAJobRunsAndWhenTheWarningIsDeclined) {
    BenchDisk foreign = VendorDisk("foreign");
    foreign.model = "ACME USB DISK";
    Open({foreign});
    dialog->OnStart();
    EXPECT_EQ(dialog->StatusText(), QString("There is no drive."));
    EXPECT_EQ(BoxTexts().size(), 0u);
    EXPECT_EQ(dialog->m_bRunning.load(), 0);

    // A device, but a job runs.
    dialog->m_cbDrive->addItem("Whole Hard Disk");
    dialog->m_bRunning.store(1);
    dialog->OnStart();
    EXPECT_EQ(BoxTexts(), std::vector<std::string>({"Now Running..."}));
    EXPECT_FALSE(dialog->m_hWorker.joinable());
    dialog->m_bRunning.store(0);

    // The warning answered Cancel: nothing starts.
    jobBoxes->QueueAnswer(platform::BoxAnswer::Cancel);
    dialog->OnStart();
    EXPECT_EQ(BoxTexts().back(), "WARNING:\nFormatting will erase ALL data on this disk.\nTo "
                                 "format the disk, click OK. To quit, click CANCEL.");
    EXPECT_FALSE(dialog->m_hWorker.joinable());
    EXPECT_TRUE(dialog->IsIdle());
    EXPECT_TRUE(dialog->m_progress->isHidden());
}

class FormatJobRefusesForeignVolumes : public JobTest {};

TEST_F(FormatJobRefusesForeignVolumes, ALetterThatNowNamesAnotherDiskIsNotFormatted) {
    // The vendor disk's volume has C:; a disk that is not the vendor's comes
    // and takes C: once the vendor disk is gone, before the lists are refreshed.
    BenchDisk other;
    other.id = "other";
    other.usb = false;
    other.present = false;
    other.partitions = {{2048, 2095104, "0x07", ""}};
    Open({VendorDisk("vendor"), other});
    ChooseDrive("C:");
    ChooseFileSystem("FAT32");
    ASSERT_TRUE(machine().Unplug("vendor_usb"));
    ASSERT_TRUE(machine().Plug("other"));
    ASSERT_EQ(machine().VolumeByLetter('C')->diskId, "other");
    // The device events are still queued: Start comes first.
    ASSERT_TRUE(RunJob());
    EXPECT_EQ(dialog->StatusText(), QString("Please refresh, then format."));
    EXPECT_EQ(JobBoxes(), std::vector<std::string>({kLetterChanged}));
    EXPECT_EQ(Blkid("other", 2048 * 512).find("TYPE="), std::string::npos);
}

TEST_F(FormatJobRefusesForeignVolumes, ATableEntryThatIsNotTheVolumesOwnIsLeftAlone) {
    // The partition style the window recorded is MBR, but the volume now is
    // a GPT volume: the protective entry of sector 0 must not be "aligned".
    BenchDisk gpt = VendorDisk("gpt");
    gpt.style = "gpt";
    gpt.partitions = {{2048, 2000000, "0x07", "E"}};
    Open({gpt});
    ChooseDrive("E:");
    ChooseFileSystem("FAT32");
    dialog->m_partitionStyle['E' - 'A'] = 0;
    const auto protective = MbrEntry("gpt", 0);
    ASSERT_EQ(protective.first, 1u);
    ASSERT_TRUE(RunJob());
    EXPECT_EQ(dialog->StatusText(), QString("Partition Access Denied(3)"));
    EXPECT_EQ(MbrEntry("gpt", 0), protective);
}

TEST_F(FormatJobRefusesForeignVolumes, ASectorLargerThan4096BytesGetsABufferOfItsSize) {
    Open({VendorDisk("disk", 63)}, R"("letterDelayMs":0,)");
    ChooseDrive("C:");
    ChooseFileSystem("FAT32");
    recording->identifySectorBytes = 8192;
    recording->Clear();
    ASSERT_TRUE(RunJob());
    EXPECT_EQ(dialog->StatusText(), QString("Format Success!"));
    const auto ios = recording->DriveIos();
    ASSERT_EQ(ios.size(), 2u);
    EXPECT_EQ(ios[0].bytes, 8192u);
    EXPECT_EQ(ios[1].bytes, 8192u);
    EXPECT_EQ(MbrEntry("disk", 0), std::make_pair(64u, 2097088u));
    EXPECT_EQ(FsckFat("disk", 64 * 512, 2097088ull * 512).exitCode, 0);
}

} // namespace
} // namespace apptest
