// The format engines on a real kernel block device through the Linux backend:
// a loop device taken for a USB disk, its partition formatted by the FAT32
// run, checked by fsck.fat and blkid, tools nobody here wrote.

#include "drive/usb_drive.h"
#include "drive/whole_disk_layout.h"
#include "format/format_runs.h"
#include "format/volume_prep.h"
#include "platform/platform.h"
#include "tests/linux/loop_disk_fixture.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace looptest {
namespace {

class FormatsOnLoop : public LoopDiskTest {
protected:
    void SetUp() override {
        LoopDiskTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        platform::Install(backend);
        forget_format_mutex();
    }
    void TearDown() override {
        forget_format_mutex();
        LoopDiskTest::TearDown();
    }
};

std::string BlkidValue(const std::string& device, const char* tag) {
    return RunCommand({"blkid", "-p", "-o", "value", "-s", tag, device}).output;
}

TEST_F(FormatsOnLoop, QuickAndFullFormatOfAPartition) {
    ASSERT_TRUE(WriteLayout(2048, 131072 - 2048, 0x0B));
    for (const bool quick : {true, false}) {
        SCOPED_TRACE(quick ? "quick" : "full");
        ASSERT_EQ(run_fat32_format("C:\\", quick), kFat32RunOk);
        const auto fsck = RunCommand({"fsck.fat", "-n", loop->PartitionPath(1)});
        EXPECT_EQ(fsck.status, 0) << fsck.output;
        EXPECT_EQ(BlkidValue(loop->PartitionPath(1), "TYPE"), "vfat\n");
        EXPECT_EQ(BlkidValue(loop->PartitionPath(1), "VERSION"), "FAT32\n");
        EXPECT_EQ(DiskBytes(446 + 4, 1).at(0), 0x0C) << "the partition type now says FAT32 (LBA)";
        const auto boot = DiskBytes(2048ull * 512, 512);
        EXPECT_EQ(std::string(boot.begin() + 3, boot.begin() + 11), "MSWIN4.1");
        EXPECT_EQ(boot[0x1C], 0x00);
        EXPECT_EQ(boot[0x1D], 0x08) << "hidden sectors: the partition starts at 2048";
        auto info = backend->system().GetVolumeInformation("C:\\");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->fileSystem, "FAT32");
    }
    // The label the job sets afterwards.
    ASSERT_TRUE(backend->system().SetVolumeLabel("C:", "HALVERN"));
    EXPECT_EQ(BlkidValue(loop->PartitionPath(1), "LABEL"), "HALVERN\n");
    EXPECT_EQ(RunCommand({"fsck.fat", "-n", loop->PartitionPath(1)}).status, 0);
}

// The road of a "Whole Hard Disk" FAT32 job after the drive is chosen: the
// physical drive opened by number, the whole-disk layout, the new volume's
// letter, its release and the FAT32 run.
TEST_F(FormatsOnLoop, WholeDiskLayoutThenTheNewVolumeIsFormatted) {
    const auto disk = OpenDisk();
    const auto number = storage().GetDeviceNumber(disk);
    storage().Close(disk);
    ASSERT_TRUE(number);
    CUsbDrive drive;
    ASSERT_EQ(drive.SelectDrive(*number), 1);
    const std::uint32_t types[1] = {0x0B};
    EXPECT_EQ(WriteWholeDiskLayout(&drive, types), 1);
    drive.Close(0);
    // 64 MiB = 8 whole cylinders of 255 x 63 sectors.
    EXPECT_EQ(Sysfs(loop->Name() + "p1", "start"), 2048);
    EXPECT_EQ(Sysfs(loop->Name() + "p1", "size"), 8 * 255 * 63 - 2048);
    char letters[kMaxVolumeLetters] = {};
    ASSERT_EQ(find_disk_volume_letters(*number, letters), 1);
    EXPECT_EQ(letters[0], 'C');
    release_volume(letters[0], false);
    ASSERT_EQ(run_fat32_format("C:\\", true), kFat32RunOk);
    const auto fsck = RunCommand({"fsck.fat", "-n", loop->PartitionPath(1)});
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}

TEST_F(FormatsOnLoop, SystemFormatMakesNtfsThroughMkntfs) {
    ASSERT_TRUE(WriteLayout(2048, 131072 - 2048, 0x07));
    release_volume('C', false);
    EXPECT_NE(run_system_format('C', true), 0);
    EXPECT_GE(g_nFormatPercent.load(), 5) << "a quick format advances by 5 per structure notice";
    EXPECT_EQ(BlkidValue(loop->PartitionPath(1), "TYPE"), "ntfs\n");
    EXPECT_EQ(run_system_format('Q', true), 0) << "no volume on Q";
}

TEST_F(FormatsOnLoop, RefusedWhileAnotherProgramHoldsTheVolume) {
    ASSERT_TRUE(WriteLayout(2048, 131072 - 2048, 0x0B));
    const auto before = DiskBytes(2048ull * 512, 4096);
    const int holder = ::open(loop->PartitionPath(1).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    EXPECT_NE(run_fat32_format("C:\\", true), kFat32RunOk) << "the volume cannot be locked";
    EXPECT_EQ(DiskBytes(2048ull * 512, 4096), before) << "nothing written";
    ::close(holder);
}

// The processes whose parent is this one (running or not yet reaped).
std::vector<int> ChildProcesses() {
    std::vector<int> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int parent = 0;
        if (rest >> state >> parent && parent == ::getpid()) {
            children.push_back(std::stoi(name));
        }
    }
    return children;
}

// NTFS goes through mkntfs, which opens the device without O_EXCL: the run
// holds the volume exclusively itself, so a volume another program holds is
// not formatted, and neither is it labelled.
TEST_F(FormatsOnLoop, NtfsIsRefusedWhileAnotherProgramHoldsTheVolume) {
    ASSERT_TRUE(WriteLayout(2048, 131072 - 2048, 0x07));
    ASSERT_NE(run_system_format('C', true), 0);
    const auto before = DiskBytes(2048ull * 512, 8192);
    const int holder = ::open(loop->PartitionPath(1).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(run_system_format('C', true), 0);
    EXPECT_EQ(run_system_format('C', false), 0);
    EXPECT_FALSE(backend->system().SetVolumeLabel("C:", "OTHER"));
    EXPECT_EQ(DiskBytes(2048ull * 512, 8192), before) << "nothing written";
    ::close(holder);
    EXPECT_TRUE(backend->system().SetVolumeLabel("C:", "OTHER"));
    EXPECT_EQ(BlkidValue(loop->PartitionPath(1), "LABEL"), "OTHER\n");
}

// A busy ntfs-3g mount (a file held open) is detached lazily by the release
// and keeps the device until the file closes: the NTFS run must not write
// under it.
TEST_F(FormatsOnLoop, NtfsIsRefusedUnderALazilyDetachedBusyMount) {
    ASSERT_TRUE(WriteLayout(2048, 131072 - 2048, 0x07));
    ASSERT_NE(run_system_format('C', true), 0);
    TempFolder mountPoint;
    if (RunCommand({"ntfs-3g", loop->PartitionPath(1), mountPoint.Path()}).status != 0) {
        GTEST_SKIP() << "ntfs-3g cannot mount here (no FUSE)";
    }
    const std::string file = mountPoint.Path() + "/open.txt";
    std::ofstream(file) << "held";
    const int open = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(open, 0);
    const auto before = DiskBytes(2048ull * 512, 8192);
    release_volume('C', true); // the forced release: a lazy unmount
    EXPECT_EQ(run_system_format('C', true), 0);
    EXPECT_EQ(DiskBytes(2048ull * 512, 8192), before) << "nothing written";
    ::close(open);
    for (int i = 0; i < 50; ++i) { // the detached mount lets go of the device
        const int probe = ::open(loop->PartitionPath(1).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (probe >= 0) {
            ::close(probe);
            break;
        }
        ::usleep(100000);
    }
    RunCommand({"umount", mountPoint.Path()});
}

// A callback that answers false stops the library: mkntfs is ended and
// waited for, done reports failure once, and the volume holds no file
// system.
std::atomic<int> g_notices{0};
std::atomic<int> g_doneCalls{0};
std::atomic<int> g_doneFlag{-1};
bool StopAfterFirstNotice(std::uint32_t command, std::uint32_t, void* data) {
    if (command == platform::kFormatDone) {
        ++g_doneCalls;
        g_doneFlag = *static_cast<std::uint8_t*>(data);
        return true;
    }
    if (command == platform::kFormatProgress || command == platform::kFormatStructureProgress) {
        ++g_notices;
    }
    return g_notices == 0;
}

TEST_F(FormatsOnLoop, AStoppedNtfsRunLeavesNoChildAndNoFileSystem) {
    ASSERT_TRUE(WriteLayout(2048, 131072 - 2048, 0x07));
    ASSERT_NE(run_system_format('C', true), 0);
    ASSERT_EQ(BlkidValue(loop->PartitionPath(1), "TYPE"), "ntfs\n");
    for (const bool quick : {false, true}) {
        SCOPED_TRACE(quick ? "quick" : "full");
        g_notices = 0;
        g_doneCalls = 0;
        g_doneFlag = -1;
        const auto library = backend->system().LoadFormatLibrary();
        ASSERT_TRUE(library);
        const auto stopStarted = std::chrono::steady_clock::now();
        library->FormatEx("C:\\", platform::MediaType::Fixed, "NTFS", "", quick, 4096,
                          StopAfterFirstNotice);
        // The stop's duration, for the docs (not a timed assertion).
        RecordProperty(quick ? "stopped_quick_ms" : "stopped_full_ms",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - stopStarted)
                                            .count()));
        EXPECT_GE(g_notices.load(), 1);
        EXPECT_EQ(g_doneCalls.load(), 1);
        EXPECT_EQ(g_doneFlag.load(), 0);
        EXPECT_TRUE(ChildProcesses().empty()) << "mkntfs was left behind";
        EXPECT_EQ(BlkidValue(loop->PartitionPath(1), "TYPE"), "") << "no half-written NTFS";
        ASSERT_NE(run_system_format('C', true), 0); // formattable again
    }
}

TEST(FormatsOnWholeDevice, ALoopVolumeWithoutTable) {
    std::string why;
    auto loop = LoopDevice::Create(64ull << 20, &why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    char letter = 0;
    std::string error;
    auto backend = linuxbackend::CreatePlatformForLoopVolume(loop->Path(), &letter, &error);
    ASSERT_TRUE(backend) << error;
    EXPECT_EQ(letter, 'C');
    platform::Install(backend);
    forget_format_mutex();
    const std::string root = std::string(1, letter) + ":\\";
    EXPECT_EQ(run_fat32_format(root, true), kFat32RunOk);
    const auto fsck = RunCommand({"fsck.fat", "-n", loop->Path()});
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    forget_format_mutex();
    EXPECT_FALSE(linuxbackend::CreatePlatformForLoopVolume("/dev/null", &letter, &error));
}

} // namespace
} // namespace looptest
