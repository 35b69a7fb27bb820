// The disk a job writes is the disk the user chose from the list: before the
// first write the job reads the drive's identity again (USB serial, IDENTIFY
// model and serial, capacity, sector size) and writes nothing when it differs
// from what the list was built with. Devices removed during a job are gone
// from the list once the job has ended.
#include "job_fixture.h"

namespace apptest {
namespace {

using Swap = RecordingPlatform::Swap;

constexpr const char* kLetterChanged =
    "Drive Letter was changed. Please refresh, then format again.";

struct SwapRow {
    const char* name;
    Swap swap;
    std::uint64_t partitionStart;
    const char* drive;
    const char* fileSystem;
};

const SwapRow kSwapRows[] = {
    {"ModelBeforeTheLayout", Swap::Model, 2048, "Whole Hard Disk", "FAT32"},
    {"SerialBeforeTheLayout", Swap::Serial, 2048, "Whole Hard Disk", "NTFS"},
    {"CapacityBeforeTheLayout", Swap::Capacity, 2048, "Whole Hard Disk", "FAT32"},
    {"SectorSizeBeforeTheLayout", Swap::SectorSize, 2048, "Whole Hard Disk", "FAT32"},
    {"SerialBeforeThePartitionMove", Swap::Serial, 63, "C:", "FAT32"},
    {"ModelBeforeTheFormat", Swap::Model, 2048, "C:", "NTFS"},
    {"CapacityBeforeTheFormat", Swap::Capacity, 2048, "C:", "FAT32"},
};

class DiskIdentity : public JobTest, public ::testing::WithParamInterface<SwapRow> {};

TEST_P(DiskIdentity, AnotherDiskAnsweringForTheListedOneGetsNothingWritten) {
    const SwapRow& row = GetParam();
    Open({VendorDisk("disk", row.partitionStart)}, R"("letterDelayMs":0,)");
    ChooseDrive(row.drive);
    ChooseFileSystem(row.fileSystem);
    const auto tableBefore = MbrEntry("disk", 0);
    // The drive under the listed number now answers as another disk.
    recording->swapped = row.swap;
    recording->Clear();

    ASSERT_TRUE(RunJobToIdle());
    EXPECT_EQ(dialog->StatusText(), QString("Please refresh, then format."))
        << statuses.join(" | ").toStdString();
    EXPECT_EQ(JobBoxes(), std::vector<std::string>({kLetterChanged}));
    EXPECT_FALSE(statuses.contains("Format Success!"));
    ExpectJobEnded();
    for (const DriveIo& io : recording->DriveIos()) {
        EXPECT_FALSE(io.write) << "a write at " << io.offset;
    }
    EXPECT_EQ(MbrEntry("disk", 0), tableBefore);
    EXPECT_EQ(Blkid("disk", row.partitionStart * 512).find("TYPE="), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Differences, DiskIdentity, ::testing::ValuesIn(kSwapRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(DiskIdentity, TheSameDiskIsFormattedAsBefore) {
    Open({VendorDisk("disk", 63)}, R"("letterDelayMs":0,)");
    ChooseDrive("C:");
    ChooseFileSystem("FAT32");
    ASSERT_TRUE(RunJobToIdle());
    EXPECT_EQ(dialog->StatusText(), QString("Format Success!"));
    EXPECT_EQ(MbrEntry("disk", 0).first, 64u);
}

// Boxes answered from a script; while the format warning is up,
// `duringWarning` runs first (devices changing while a person reads it).
class WarningWithEvents final : public platform::MessageBoxes {
public:
    platform::BoxAnswer Show(std::string_view text, std::string_view caption,
                             platform::BoxButtons buttons) override {
        if (text.rfind("WARNING:\nFormatting", 0) == 0 && duringWarning) {
            duringWarning();
            duringWarning = nullptr;
        }
        return answers.Show(text, caption, buttons);
    }
    std::function<void()> duringWarning;
    sim::ScriptedBoxes answers;
};

class SwapDuringWarning : public JobTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SwapDuringWarning, ADiskSwappedWhileTheWarningIsUpIsNotWritten) {
    BenchDisk spare = VendorDisk("spare");
    spare.product = "Spare Drive";
    spare.present = false;
    Open({VendorDisk("portable"), spare}, R"("letterDelayMs":0,)");
    ASSERT_EQ(Devices(), QStringList({"0: Portable Drive"}));
    ChooseDrive(GetParam());
    ChooseFileSystem("FAT32");
    auto boxes = std::make_shared<WarningWithEvents>();
    boxes->duringWarning = [this] {
        ASSERT_TRUE(machine().Unplug("portable_usb"));
        ASSERT_TRUE(machine().Plug("spare"));
        QApplication::processEvents(); // the device events reach the window
    };
    recording->SetMessageBoxes(boxes);
    statuses.clear();
    dialog->OnStart();
    ASSERT_TRUE(ProcessUntil([this] { return dialog->IsIdle(); }, 60000));
    EXPECT_EQ(dialog->StatusText(), QString("Please refresh, then format."))
        << statuses.join(" | ").toStdString();
    EXPECT_EQ(boxes->answers.Texts().back(), kLetterChanged);
    // The list shows the disk now attached.
    EXPECT_EQ(Devices(), QStringList({"1: Spare Drive"}));
    // Neither disk was written.
    ASSERT_TRUE(machine().Plug("portable_usb"));
    for (const char* disk : {"portable", "spare"}) {
        EXPECT_EQ(MbrEntry(disk, 0), std::make_pair(2048u, 2095104u)) << disk;
        EXPECT_EQ(Blkid(disk, 2048 * 512).find("TYPE="), std::string::npos) << disk;
    }
}

INSTANTIATE_TEST_SUITE_P(Choices, SwapDuringWarning, ::testing::Values("Whole Hard Disk", "C:"),
                         [](const auto& row) {
                             return std::string(row.param[0] == 'C' ? "Volume" : "WholeDisk");
                         });

TEST_F(DiskIdentity, ADeviceUnpluggedDuringTheJobIsGoneFromTheListOnceItEnds) {
    BenchDisk desk = VendorDisk("desk");
    desk.product = "Desk Drive";
    Open({VendorDisk("portable"), desk}, R"("letterDelayMs":0,)");
    ASSERT_EQ(Devices(), QStringList({"0: Portable Drive", "1: Desk Drive"}));
    ChooseDrive("C:");
    ChooseFileSystem("FAT32");
    recording->gate.Arm("GetPartitionInfo");
    statuses.clear();
    dialog->OnStart();
    ASSERT_TRUE(WaitUntilHeld());
    ASSERT_TRUE(machine().Unplug("portable_usb"));
    QTest::qWait(50);
    EXPECT_EQ(Devices(), QStringList({"0: Portable Drive", "1: Desk Drive"}))
        << "the lists stay as they are while the job runs";
    recording->gate.Release();
    ASSERT_TRUE(ProcessUntil([this] { return dialog->IsIdle(); }, 60000));
    EXPECT_FALSE(statuses.contains("Format Success!")) << statuses.join(" | ").toStdString();
    EXPECT_EQ(Devices(), QStringList({"1: Desk Drive"}));
    // The job's outcome stays on the status line.
    EXPECT_EQ(dialog->StatusText(), statuses.back());
    EXPECT_NE(dialog->StatusText(), QString("Enumerate Device Success!"));
}

} // namespace
} // namespace apptest
