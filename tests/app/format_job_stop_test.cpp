// Stopping a running format job: after the answer Yes the window stays with
// every control disabled and says that the format is being stopped; the
// worker stops at its next boundary, also in the middle of the job's long
// waits; the window then closes. No outcome is reported after a stop, the
// partition table is the old one or the new one, whole, and the volume holds
// no file system or the complete new one.
#include "app/format_job.h"
#include "format/format_runs.h"
#include "format/format_stop.h"
#include "format/volume_prep.h"
#include "job_fixture.h"

#include <algorithm>

namespace apptest {
namespace {

constexpr const char* kStopQuestion = "Do you really want to stop formatting?";

struct StopRow {
    const char* name;
    std::uint64_t partitionStart; // of the one partition of the disk
    const char* drive;            // "Whole Hard Disk" or "C:"
    const char* fileSystem;
    const char* heldAt; // the call the worker is held at when the user stops
    int skip;           // matching calls let through first
    // The wait that the stop cuts short (0: none); the job must not wait it out.
    std::uint32_t cutWait;
    bool tableChanged; // the new partition table was written before the stop
};

const StopRow kStopRows[] = {
    // In the first 3 s pass of the wait for the whole disk's new volume.
    {"InTheWholeDiskVolumeWait", 2048, "Whole Hard Disk", "FAT32", "Sleep", 0, 3000, true},
    // In the 5 s wait after sector 0 was written (partition at 63 moved to 64).
    {"InTheWaitAfterTheMove", 63, "C:", "NTFS", "Sleep", 0, 5000, true},
    // In the 8 s wait after the table was re-read (past the 5 s wait's slices).
    {"InTheWaitAfterTheReRead", 63, "C:", "FAT32", "Sleep",
     static_cast<int>(FormatJob::kAfterSectorZeroWriteMs / FormatJob::kWaitSliceMs), 8000, true},
    // Between two steps: when the volume's partition is asked.
    {"BetweenSteps", 2048, "C:", "FAT32", "GetPartitionInfo", 0, 0, false},
    // Inside the FAT32 run.
    {"InTheFat32Run", 2048, "C:", "FAT32", "GetPartitionInfo", 1, 0, false},
    // When the NTFS run asks the drive type, before the library starts.
    {"BeforeTheNtfsLibrary", 2048, "C:", "NTFS", "GetDriveType", 0, 0, false},
};

class StopAJob : public JobTest, public ::testing::WithParamInterface<StopRow> {
protected:
    void TearDown() override {
        ClearFormatStop();
        JobTest::TearDown();
    }

    // Every control of the window, the buttons included.
    std::vector<QWidget*> Controls() const {
        return {dialog->m_cbDevice,     dialog->m_btnRefresh, dialog->m_cbDrive,
                dialog->m_cbFileSystem, dialog->m_edLabel,    dialog->m_chkQuick,
                dialog->m_btnStart,     dialog->m_btnClose};
    }
};

TEST_P(StopAJob, TheWindowStaysDisabledUntilTheWorkerStoppedThenCloses) {
    const StopRow& row = GetParam();
    BenchDisk disk = VendorDisk("disk", row.partitionStart);
    Open({disk}, R"("letterDelayMs":0,)");
    ChooseDrive(row.drive);
    ChooseFileSystem(row.fileSystem);
    const auto tableBefore = MbrEntry("disk", 0);
    recording->gate.Arm(row.heldAt, row.skip);
    recording->Clear();
    statuses.clear();
    dialog->OnStart();
    ASSERT_TRUE(WaitUntilHeld()) << statuses.join(" | ").toStdString();

    jobBoxes->QueueAnswer(platform::BoxAnswer::Yes);
    dialog->OnOK();
    EXPECT_EQ(BoxTexts().back(), kStopQuestion);
    // The window stays, every control disabled, and says what happens.
    EXPECT_TRUE(dialog->isVisible());
    for (QWidget* control : Controls()) {
        EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
    }
    EXPECT_EQ(dialog->StatusText(), QString("Stopping the format..."));
    EXPECT_TRUE(FormatStopRequested());
    // Closing again meanwhile asks nothing more and changes nothing.
    dialog->close();
    EXPECT_TRUE(dialog->isVisible());
    const std::vector<std::string> asked = BoxTexts();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), kStopQuestion), 1);

    recording->gate.Release();
    ASSERT_TRUE(ProcessUntil([this] { return !dialog->isVisible(); }, 30000));
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    dialog->WaitForWorker();
    EXPECT_EQ(dialog->m_bRunning.load(), 0);

    // No outcome after a stop: no success, no failure, no box.
    EXPECT_EQ(dialog->StatusText(), QString("Stopping the format..."));
    for (const QString& status : statuses) {
        EXPECT_FALSE(status.startsWith("Format ")) << status.toStdString();
    }
    EXPECT_EQ(BoxTexts().back(), kStopQuestion);
    // The wait in progress was cut short.
    if (row.cutWait != 0) {
        const auto sleeps = recording->Sleeps();
        EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), row.cutWait), 0)
            << "the " << row.cutWait << " ms wait was waited out";
    }
    // The table: the old one or the new one, whole.
    const auto tableAfter = MbrEntry("disk", 0);
    if (row.tableChanged) {
        EXPECT_NE(tableAfter, tableBefore);
        EXPECT_EQ(tableAfter.first % 8, 0u);
    } else {
        EXPECT_EQ(tableAfter, tableBefore);
    }
    // The volume: no file system, or the complete new one.
    const std::uint64_t offset = std::uint64_t{tableAfter.first} * 512;
    const std::string blkid = Blkid("disk", offset);
    if (blkid.find("TYPE=") != std::string::npos) {
        ASSERT_NE(blkid.find("VERSION=\"FAT32\""), std::string::npos) << blkid;
        const auto fsck = FsckFat("disk", offset, std::uint64_t{tableAfter.second} * 512);
        EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, StopAJob, ::testing::ValuesIn(kStopRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(StopAJob, AfterTheWholeDiskLayoutTheOldFileSystemIsNotRecognisedInTheNewPartition) {
    Open({VendorDisk("disk")}, R"("letterDelayMs":0,)");
    ChooseDrive("C:");
    ChooseFileSystem("NTFS");
    ASSERT_TRUE(RunJobToIdle());
    ASSERT_NE(Blkid("disk", 2048 * 512).find("TYPE=\"ntfs\""), std::string::npos);
    ChooseDrive("Whole Hard Disk");
    ChooseFileSystem("FAT32");
    // Stopped in the wait for the new volume, right after the layout.
    recording->gate.Arm("Sleep");
    dialog->OnStart();
    ASSERT_TRUE(WaitUntilHeld());
    jobBoxes->QueueAnswer(platform::BoxAnswer::Yes);
    dialog->OnOK();
    recording->gate.Release();
    ASSERT_TRUE(ProcessUntil([this] { return !dialog->isVisible(); }, 30000));
    dialog->WaitForWorker();

    const auto [start, count] = MbrEntry("disk", 0);
    ASSERT_EQ(start, 2048u);
    EXPECT_EQ(Blkid("disk", 2048 * 512).find("TYPE="), std::string::npos);
    const std::filesystem::path copy = machine().options().stateDir / "partition-copy.img";
    ASSERT_TRUE(
        format_test::SparseCopy(Image("disk"), 2048 * 512, std::uint64_t{count} * 512, copy));
    const auto ntfsfix = format_test::RunTool({"ntfsfix", "-n", copy.string()});
    EXPECT_NE(ntfsfix.exitCode, 0) << ntfsfix.output;
}

TEST_F(StopAJob, NoKeepsTheJobRunningToItsEnd) {
    Open({VendorDisk("disk")}, R"("letterDelayMs":0,)");
    ChooseDrive("C:");
    ChooseFileSystem("FAT32");
    recording->gate.Arm("GetPartitionInfo");
    dialog->OnStart();
    ASSERT_TRUE(WaitUntilHeld());
    jobBoxes->QueueAnswer(platform::BoxAnswer::No);
    dialog->OnOK();
    EXPECT_FALSE(FormatStopRequested());
    EXPECT_TRUE(dialog->m_btnClose->isEnabled());
    recording->gate.Release();
    ASSERT_TRUE(ProcessUntil([this] { return dialog->IsIdle(); }, 60000));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->StatusText(), QString("Format Success!"));
}

TEST_F(StopAJob, ANewJobStartsWithoutTheStopOfAnEarlierOne) {
    Open({VendorDisk("disk")}, R"("letterDelayMs":0,)");
    ChooseDrive("C:");
    ChooseFileSystem("FAT32");
    RequestFormatStop(); // left over from a window that was stopped
    ASSERT_TRUE(RunJobToIdle());
    EXPECT_EQ(dialog->StatusText(), QString("Format Success!"));
    EXPECT_NE(Blkid("disk", 2048 * 512).find("VERSION=\"FAT32\""), std::string::npos);
}

// The format runs once a stop is requested.
class StoppedRuns : public JobTest {
protected:
    void TearDown() override {
        ClearFormatStop();
        JobTest::TearDown();
    }
};

TEST_F(StoppedRuns, TheLibrarysCallbackAsksItToEndOnceAStopIsRequested) {
    std::uint32_t percent = 40;
    EXPECT_TRUE(format_callback(platform::kFormatProgress, 0, &percent));
    RequestFormatStop();
    EXPECT_FALSE(format_callback(platform::kFormatProgress, 0, &percent));
    EXPECT_FALSE(format_callback(platform::kFormatStructureProgress, 0, nullptr));
    ClearFormatStop();
    EXPECT_TRUE(format_callback(platform::kFormatStructureProgress, 0, nullptr));
}

TEST_F(StoppedRuns, AFailedFat32RunIsNotTriedAgainAfterAStop) {
    Open({VendorDisk("disk")}, R"("letterDelayMs":0,)");
    // Every run fails: the volume cannot be locked.
    machine().AddFault(MachineFault("volume:C", "lock", "refuse"));
    int opens[2] = {};
    for (const bool stop : {false, true}) {
        recording->Clear();
        if (stop) {
            RequestFormatStop();
        }
        EXPECT_FALSE(format_drive_letter('C', dialog->m_context, true, kFormatKindFat32));
        opens[stop ? 1 : 0] = recording->Opens("\\\\.\\C:");
        ClearFormatStop();
    }
    // Without a stop the run is repeated once after a forced release.
    EXPECT_GT(opens[0], 0);
    EXPECT_LT(opens[1], opens[0]) << "the stopped run was tried again";
}

} // namespace
} // namespace apptest
