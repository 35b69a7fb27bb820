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
#include <cstdlib>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <memory>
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

// A format bound to the first disk (its handle held, the write fence on its
// instance) while it is unplugged and the spare disk plugged in: the spare
// gets another name while the handle is held, and the same name once it is
// let go; either way nothing the engines do through the letter or the name
// reaches it. Leaves the first disk plugged and the spare unplugged.
TEST_F(Formats, ADiskSwappedInUnderABoundFormatGetsNothing) {
    const char letter = WholeDisk("HVF001", 0x0B);
    ASSERT_NE(letter, 0);
    const int number = DriveNumberOf("HVF001");
    const std::string chosen = *DiskOfUsbSerial("HVF001");
    auto& storage = platform::Current().storage();
    auto bound = std::make_unique<CUsbDrive>();
    ASSERT_EQ(bound->SelectDrive(number), 1);
    const auto instance = storage.GetDiskInstance(bound->m_hDevice);
    ASSERT_TRUE(instance);
    const platform::ScopedWriteFence fence(*instance);

    // The whole spare disk as it reads now.
    auto contents = [](const std::string& disk) {
        const int fd = ::open(("/dev/" + disk).c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
        std::string read;
        if (fd >= 0) {
            void* buffer = nullptr;
            if (::posix_memalign(&buffer, 4096, 1u << 20) == 0) {
                for (off_t at = 0;; at += 1 << 20) {
                    const ssize_t got = ::pread(fd, buffer, 1u << 20, at);
                    if (got <= 0) {
                        break;
                    }
                    read.append(static_cast<const char*>(buffer), static_cast<std::size_t>(got));
                }
                std::free(buffer);
            }
            ::close(fd);
        }
        return read;
    };
    // Everything the job's engines would do next, through the letter.
    auto attempts = [&](char target) {
        const std::string root = std::string(1, target) + ":\\";
        EXPECT_NE(run_fat32_format(root, true), kFat32RunOk);
        release_volume(target, true);
        EXPECT_EQ(run_system_format(target, true), 0);
        EXPECT_FALSE(platform::Current().system().SetVolumeLabel(root.substr(0, 2), "NEW"));
    };

    ASSERT_EQ(Emu("unplug bot"), "ok");
    ASSERT_TRUE(WaitFor([&] { return DriveNumberOf("HVF001") < 0; }));
    EXPECT_FALSE(storage.GetDiskInstance(bound->m_hDevice)) << "the bound disk is gone";
    ASSERT_EQ(Emu("plug spare"), "ok");
    ASSERT_TRUE(WaitFor([&] { return DriveNumberOf("HVF003") >= 0; }));
    std::string spare = *DiskOfUsbSerial("HVF003");
    EXPECT_NE(spare, chosen) << "a disk held open keeps its name";
    std::string before = contents(spare);
    ASSERT_FALSE(before.empty());
    char letters[kMaxVolumeLetters] = {};
    ASSERT_EQ(find_disk_volume_letters(DriveNumberOf("HVF003"), letters), 1);
    attempts(letters[0]);
    EXPECT_TRUE(contents(spare) == before) << "the spare disk was written";

    // Let the first disk go: its name is free, and the spare, plugged again,
    // gets it. The fence still names the first disk's instance.
    bound.reset();
    ASSERT_EQ(Emu("unplug spare"), "ok");
    ASSERT_TRUE(WaitFor([&] { return DriveNumberOf("HVF003") < 0; }));
    ASSERT_EQ(Emu("plug spare"), "ok");
    ASSERT_TRUE(WaitFor([&] { return DriveNumberOf("HVF003") >= 0; }));
    spare = *DiskOfUsbSerial("HVF003");
    EXPECT_EQ(spare, chosen) << "the freed name goes to the next disk";
    before = contents(spare);
    ASSERT_EQ(find_disk_volume_letters(DriveNumberOf("HVF003"), letters), 1);
    attempts(letters[0]);
    CUsbDrive byNumber;
    ASSERT_EQ(byNumber.SelectDrive(DriveNumberOf("HVF003")), 1);
    const std::vector<std::uint8_t> zeros(512, 0);
    EXPECT_FALSE(storage.WriteAt(byNumber.m_hDevice, 0, zeros)) << "written through the number";
    byNumber.Close(0);
    EXPECT_TRUE(contents(spare) == before) << "the spare disk was written";

    ASSERT_EQ(Emu("unplug spare"), "ok");
    ASSERT_EQ(Emu("plug bot"), "ok");
    EXPECT_TRUE(WaitFor([&] { return DriveNumberOf("HVF001") >= 0; }));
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
