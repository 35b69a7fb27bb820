// Formats on the real kernel's USB stack, checked in the guest by tools
// nobody here wrote (fsck.fat, blkid): the whole-disk layout re-read by the
// kernel with its new partition node and letter, FAT32 quick and full,
// NTFS through mkntfs, labels; device events on unplug and replug through
// the emulator and on removal through sysfs; and faults: a bridge failing
// WRITE at a block, and an unplug in the middle of a format, each ending in
// a failure that nothing reports as success.
// Bench: tests/vm/benches/format.json. The tests run in this order, in one guest.

#include "drive/usb_drive.h"
#include "drive/whole_disk_layout.h"
#include "format/format_runs.h"
#include "format/volume_prep.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "tests/vm/guest_support.h"

#include <atomic>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vmtest {
namespace {

class Formats : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_OUTSIDE_GUEST();
        ASSERT_TRUE(WaitForDisks(2));
        platform::Install(linuxbackend::CreateLinuxPlatform());
        forget_format_mutex();
    }
    void TearDown() override { forget_format_mutex(); }

    // The drive number the refresh lists for a USB serial; -1 when not listed.
    static int DriveNumberOf(const std::string& serial) {
        CUsbDrive usb;
        const int n = usb.Enumerate(0);
        for (int i = 0; i < n && i < CUsbDrive::kMaxDrives; ++i) {
            if (usb.m_records[i].serial == serial) {
                return usb.m_driveNumbers[i];
            }
        }
        return -1;
    }

    // The whole-disk layout of a "Whole Hard Disk" job with one partition of
    // `type`; the letter of the new volume, 0 when none came.
    static char WholeDisk(const std::string& serial, std::uint32_t type) {
        const int number = DriveNumberOf(serial);
        EXPECT_GE(number, 0);
        CUsbDrive drive;
        EXPECT_EQ(drive.SelectDrive(number), 1);
        const std::uint32_t types[1] = {type};
        EXPECT_EQ(WriteWholeDiskLayout(&drive, types), 1);
        drive.Close(0);
        const auto disk = DiskOfUsbSerial(serial);
        EXPECT_TRUE(disk);
        if (!disk) {
            return 0;
        }
        EXPECT_TRUE(WaitFor([&] {
            return ReadAttribute("/sys/class/block/" + *disk + "1/start").has_value();
        })) << "the kernel re-read the table: "
            << *disk << "1";
        char letters[kMaxVolumeLetters] = {};
        if (find_disk_volume_letters(number, letters) != 1) {
            ADD_FAILURE() << "no letter for the new volume";
            return 0;
        }
        release_volume(letters[0], false);
        return letters[0];
    }

    static std::string Blkid(const std::string& device, const char* tag) {
        auto r = RunProgram({"blkid", "-p", "-o", "value", "-s", tag, device});
        while (!r.output.empty() && r.output.back() == '\n') {
            r.output.pop_back();
        }
        return r.output;
    }
};

TEST_F(Formats, WholeDiskLayoutThenFat32QuickAndFullWithALabel) {
    const char letter = WholeDisk("HVF001", 0x0B);
    ASSERT_NE(letter, 0);
    const std::string disk = *DiskOfUsbSerial("HVF001");
    const std::string volume = "/dev/" + disk + "1";
    EXPECT_EQ(ReadAttribute("/sys/class/block/" + disk + "1/start"), "2048");
    // The partition ends on the last whole cylinder of the geometry the kernel
    // reports for the disk (sd's, not the 255 x 63 of a loop device).
    hd_geometry chs{};
    const int fd = ::open(("/dev/" + disk).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ioctl(fd, HDIO_GETGEO, &chs), 0);
    ::close(fd);
    const std::uint64_t cylinder = std::uint64_t{chs.heads} * chs.sectors;
    ASSERT_NE(cylinder, 0u);
    EXPECT_EQ(ReadAttribute("/sys/class/block/" + disk + "1/size"),
              std::to_string(131072 / cylinder * cylinder - 2048))
        << "geometry " << int{chs.heads} << " x " << int{chs.sectors};
    const std::string root = std::string(1, letter) + ":\\";
    for (const bool quick : {true, false}) {
        SCOPED_TRACE(quick ? "quick" : "full");
        ASSERT_EQ(run_fat32_format(root, quick), kFat32RunOk);
        const auto fsck = RunProgram({"fsck.fat", "-n", volume});
        EXPECT_EQ(fsck.status, 0) << fsck.output;
        EXPECT_EQ(Blkid(volume, "TYPE"), "vfat");
        EXPECT_EQ(Blkid(volume, "VERSION"), "FAT32");
    }
    ASSERT_TRUE(
        platform::Current().system().SetVolumeLabel(std::string(1, letter) + ":", "HALVERN"));
    EXPECT_EQ(Blkid(volume, "LABEL"), "HALVERN");
    EXPECT_EQ(RunProgram({"fsck.fat", "-n", volume}).status, 0);
}

TEST_F(Formats, NtfsOnAVolumeThroughMkntfsWithALabel) {
    const char letter = WholeDisk("HVF002", 0x07);
    ASSERT_NE(letter, 0);
    const std::string volume = "/dev/" + *DiskOfUsbSerial("HVF002") + "1";
    EXPECT_NE(run_system_format(letter, true), 0);
    EXPECT_EQ(Blkid(volume, "TYPE"), "ntfs");
    ASSERT_TRUE(
        platform::Current().system().SetVolumeLabel(std::string(1, letter) + ":", "Halvern Disk"));
    EXPECT_EQ(Blkid(volume, "LABEL"), "Halvern Disk");
}

// Device events as the window receives them, counted.
struct Events {
    std::mutex mutex;
    int arrivals = 0;
    int removals = 0;
    Events() {
        platform::Current().deviceEvents().SetListener([this](platform::DeviceChange change) {
            std::lock_guard lock(mutex);
            (change == platform::DeviceChange::Arrival ? arrivals : removals) += 1;
        });
    }
    ~Events() { platform::Current().deviceEvents().SetListener({}); }
    int Arrivals() {
        std::lock_guard lock(mutex);
        return arrivals;
    }
    int Removals() {
        std::lock_guard lock(mutex);
        return removals;
    }
};

TEST_F(Formats, UnplugAndReplugThroughTheEmulatorAreDeviceEvents) {
    Events events;
    ASSERT_GE(DriveNumberOf("HVF001"), 0);
    ASSERT_EQ(Emu("unplug bot"), "ok");
    EXPECT_TRUE(WaitFor([&] { return events.Removals() > 0; })) << "a removal event";
    EXPECT_TRUE(WaitFor([&] { return DriveNumberOf("HVF001") < 0; })) << "no longer listed";
    EXPECT_GE(DriveNumberOf("HVF002"), 0) << "the other disk stays";
    ASSERT_EQ(Emu("plug bot"), "ok");
    EXPECT_TRUE(WaitFor([&] { return events.Arrivals() > 0; })) << "an arrival event";
    EXPECT_TRUE(WaitFor([&] { return DriveNumberOf("HVF001") >= 0; })) << "listed again";
    ASSERT_TRUE(WaitForDisks(2));
}

TEST_F(Formats, RemovalThroughSysfsIsADeviceEvent) {
    const auto disk = DiskOfUsbSerial("HVF001");
    ASSERT_TRUE(disk);
    const auto usb = UsbDeviceOfDisk(*disk);
    ASSERT_TRUE(usb);
    Events events;
    ASSERT_EQ(RunProgram({"sh", "-c", "echo 1 > " + *usb + "/remove"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return events.Removals() > 0; }));
    EXPECT_TRUE(WaitFor([&] { return DriveNumberOf("HVF001") < 0; }));
    // Unplugged and plugged again at the emulator, it comes back.
    ASSERT_EQ(Emu("unplug bot"), "ok");
    ASSERT_EQ(Emu("plug bot"), "ok");
    EXPECT_TRUE(WaitFor([&] { return DriveNumberOf("HVF001") >= 0; }));
    ASSERT_TRUE(WaitForDisks(2));
}

TEST_F(Formats, ABridgeFailingWriteAtABlockFailsTheFormat) {
    const char letter = WholeDisk("HVF001", 0x0B);
    ASSERT_NE(letter, 0);
    // A block of the first FAT: within the first hundred blocks of the volume.
    ASSERT_EQ(Emu("fault disk:dbot write scsiStatus lba=2080 blocks=8"), "ok");
    const int rc = run_fat32_format(std::string(1, letter) + ":\\", true);
    EXPECT_NE(rc, kFat32RunOk);
    bool refused = false;
    for (const std::string& line : EmuLog()) {
        refused = refused || (line.find(" bot scsi") != std::string::npos &&
                              line.find("cdb=2a") != std::string::npos &&
                              line.find("status=2") != std::string::npos);
    }
    EXPECT_TRUE(refused) << "the bridge refused a WRITE";
}

TEST_F(Formats, AnUnplugInTheMiddleOfAFormatFailsIt) {
    const char letter = WholeDisk("HVF002", 0x0B);
    ASSERT_NE(letter, 0);
    ASSERT_EQ(Emu("fault usb:uas command vanish after=40 count=1"), "ok");
    const int rc = run_fat32_format(std::string(1, letter) + ":\\", false);
    EXPECT_NE(rc, kFat32RunOk);
    EXPECT_TRUE(WaitFor([&] { return DriveNumberOf("HVF002") < 0; })) << "the disk is gone";
}

} // namespace
} // namespace vmtest
