// A disk swapped in while a job runs: the chosen disk is unplugged and
// another, identical one plugged, so that it takes the freed letter. The job
// is bound to the disk it started on: nothing reaches the new disk, the job
// ends as a failure naming the removal, and it never reports success. Also:
// a disk attached after a job can be formatted, and a drive that stops
// answering is told apart from another drive.
#include "format/format_runs.h"
#include "job_fixture.h"

#include <fcntl.h>
#include <unistd.h>

namespace apptest {
namespace {

constexpr const char* kUnplugged =
    "The disk was unplugged during the format. Nothing more was written to any disk.";

// Every byte of an image that holds data, with where it lies: images are
// sparse, so this reads only what was ever written.
std::string ImageContents(const std::filesystem::path& image) {
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << image;
    std::string contents;
    off_t at = 0;
    for (;;) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            break;
        }
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        std::string piece(static_cast<std::size_t>(hole - data), '\0');
        EXPECT_EQ(::pread(fd, piece.data(), piece.size(), data),
                  static_cast<ssize_t>(piece.size()));
        // Zeros inside a data extent are the same bytes as a hole.
        const auto used = piece.find_last_not_of('\0');
        if (used != std::string::npos) {
            contents += std::to_string(data) + ":" + piece.substr(0, used + 1) + ";";
        }
        at = hole;
    }
    ::close(fd);
    return contents;
}

struct SwapRow {
    const char* name;
    const char* fileSystem;
    std::uint64_t partitionStart;
    const char* heldAt; // the call the worker is held at when the disks are swapped
    int skip;
    bool lockHeld; // another holder has the FAT32 lock when the job starts
};

const SwapRow kSwapRows[] = {
    // The volume's partition is asked.
    {"Fat32GettingFormatInfo", "FAT32", 2048, "GetPartitionInfo", 0, false},
    {"NtfsGettingFormatInfo", "NTFS", 2048, "GetPartitionInfo", 0, false},
    // The 5 s wait after the partition at 63 was moved to 64.
    {"Fat32AfterThePartitionMove", "FAT32", 63, "Sleep", 0, false},
    {"NtfsAfterThePartitionMove", "NTFS", 63, "Sleep", 0, false},
    // Formatting: the volume released before the FAT32 run, before the NTFS
    // library runs, and inside the FAT32 run as it opens the volume.
    {"Fat32Formatting", "FAT32", 2048, "Open \\\\.\\C:", 1, false},
    {"Fat32InTheRun", "FAT32", 2048, "Open \\\\.\\C:", 2, false},
    {"NtfsFormatting", "NTFS", 2048, "GetDriveType", 0, false},
    // While the FAT32 lock is waited for.
    {"Fat32WhileTheLockIsWaitedFor", "FAT32", 2048, "", 0, true},
};

class DiskSwappedDuringTheJob : public JobTest, public ::testing::WithParamInterface<SwapRow> {};

TEST_P(DiskSwappedDuringTheJob, NothingReachesTheNewDiskAndTheJobFails) {
    const SwapRow& row = GetParam();
    BenchDisk spare = VendorDisk("spare", row.partitionStart);
    spare.present = false;
    Open({VendorDisk("chosen", row.partitionStart), spare}, R"("letterDelayMs":0,)");
    ASSERT_EQ(Devices(), QStringList({"0: Portable Drive"}));
    ChooseDrive("C:");
    ChooseFileSystem(row.fileSystem);
    dialog->m_edLabel->setText("NEW");
    const std::string spareBefore = ImageContents(machine().options().stateDir / "spare.img");

    std::unique_ptr<platform::NamedMutex> lock;
    if (row.lockHeld) {
        lock = simPlatform().system().CreateNamedMutex(kFormatMutexName);
        ASSERT_TRUE(lock && lock->Wait());
        // Held at the volume's release, just before the run takes the lock.
        recording->gate.Arm("Open \\\\.\\C:", 1);
    } else {
        recording->gate.Arm(row.heldAt, row.skip);
    }
    statuses.clear();
    dialog->OnStart();
    ASSERT_TRUE(WaitUntilHeld()) << statuses.join(" | ").toStdString();
    if (row.lockHeld) {
        recording->gate.Release();
        QTest::qWait(300); // the run now waits for the lock
    }
    ASSERT_TRUE(machine().Unplug("chosen_usb"));
    ASSERT_TRUE(machine().Plug("spare"));
    ASSERT_TRUE(machine().VolumeByLetter('C').has_value());
    EXPECT_EQ(machine().VolumeByLetter('C')->diskId, "spare") << "the new disk takes the letter";
    recording->gate.Release();
    if (lock) {
        QTest::qWait(100);
        lock->Release();
    }
    ASSERT_TRUE(ProcessUntil([this] { return dialog->IsIdle(); }, 60000));

    EXPECT_FALSE(statuses.contains("Format Success!")) << statuses.join(" | ").toStdString();
    EXPECT_EQ(dialog->StatusText(), QString("Format Failed!"))
        << statuses.join(" | ").toStdString();
    EXPECT_EQ(JobBoxes(), std::vector<std::string>({kUnplugged}));
    EXPECT_EQ(ImageContents(machine().options().stateDir / "spare.img"), spareBefore)
        << "the new disk was written";
}

INSTANTIATE_TEST_SUITE_P(Moments, DiskSwappedDuringTheJob, ::testing::ValuesIn(kSwapRows),
                         [](const auto& row) { return std::string(row.param.name); });

// A disk attached after a job is listed and formatted like any other, a
// volume or the whole disk, without restarting the program.
class DiskAttachedAfterAJob : public JobTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DiskAttachedAfterAJob, IsFormatted) {
    BenchDisk second = VendorDisk("second");
    second.product = "Second Drive";
    second.present = false;
    Open({VendorDisk("first"), second}, R"("letterDelayMs":0,)");
    ChooseDrive("C:");
    ChooseFileSystem("FAT32");
    ASSERT_TRUE(RunJobToIdle());
    ASSERT_EQ(dialog->StatusText(), QString("Format Success!"));

    ASSERT_TRUE(machine().Plug("second"));
    ASSERT_TRUE(ProcessUntil([this] { return Devices().size() == 2 && dialog->IsIdle(); }, 10000))
        << Devices().join(" | ").toStdString();
    ChooseDevice("1: Second Drive");
    ChooseDrive(GetParam());
    ChooseFileSystem("FAT32");
    ASSERT_TRUE(RunJobToIdle());
    EXPECT_EQ(dialog->StatusText(), QString("Format Success!"))
        << statuses.join(" | ").toStdString();
    EXPECT_EQ(JobBoxes(), std::vector<std::string>{});
    EXPECT_NE(Blkid("second", 2048 * 512).find("TYPE=\"vfat\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Choices, DiskAttachedAfterAJob, ::testing::Values("D:", "Whole Hard Disk"),
                         [](const auto& row) {
                             return std::string(row.param[0] == 'D' ? "Volume" : "WholeDisk");
                         });

// A drive that stops answering IDENTIFY during a whole-disk job is not
// taken for another drive: its own failure box, nothing written.
TEST_F(DiskSwappedDuringTheJob, ADriveThatStopsAnsweringIsNotAnotherDrive) {
    Open({VendorDisk("disk")}, R"("letterDelayMs":0,)");
    ChooseDrive("Whole Hard Disk");
    ChooseFileSystem("FAT32");
    const auto tableBefore = MbrEntry("disk", 0);
    machine().AddFault(MachineFault("drive:disk_usb", "identify", "fail"));
    ASSERT_TRUE(RunJobToIdle());
    EXPECT_EQ(JobBoxes(), std::vector<std::string>({"Failed to identify the drive!"}));
    EXPECT_EQ(dialog->StatusText(), QString("Getting Format Info..."));
    EXPECT_EQ(MbrEntry("disk", 0), tableBefore);
}

} // namespace
} // namespace apptest
