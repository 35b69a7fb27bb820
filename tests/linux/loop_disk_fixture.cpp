/*
 * Gives each test a fresh loop disk and a Linux backend that takes it for a USB disk, plus helpers
 * that look at the result from outside that backend. SetUp attaches the device, tries out
 * partition support, builds the backend and finds the disk's interface path, which OpenDisk and
 * WriteLayout then depend on. A missing kernel feature skips the test, while a backend that cannot
 * be built or does not list the disk fails it. DiskBytes, Sysfs and RunCommand read the backing
 * file, the kernel's view and other tools, so a test need not take the backend's word for what it
 * did.
 */
#include "tests/linux/loop_disk_fixture.h"

#include "platform/linux/process_runner.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/blkpg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace looptest {

namespace {

// Whether the kernel makes partitions of the loop device and their device
// nodes appear (devtmpfs); a container with a static /dev has neither.
bool PartitionNodesAppear(const LoopDevice& loop, std::string* why) {
    const int fd = ::open(loop.Path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot open " + loop.Path();
        return false;
    }
    // A trial partition of 1 MiB at offset 1 MiB. BLKPG changes the kernel's list of partitions
    // and writes nothing to the disk, so the disk stays blank for the test.
    blkpg_partition partition{};
    partition.pno = 1;
    partition.start = 1 << 20;
    partition.length = 1 << 20;
    blkpg_ioctl_arg argument{};
    argument.op = BLKPG_ADD_PARTITION;
    argument.datalen = sizeof partition;
    argument.data = &partition;
    if (::ioctl(fd, BLKPG, &argument) != 0) {
        *why = "the kernel makes no partitions of loop devices here (BLKPG: " +
               std::string(std::strerror(errno)) + ")";
        ::close(fd);
        return false;
    }
    // This has to run before the delete below, which takes the node away again.
    struct stat info {};
    const bool node = ::stat(loop.PartitionPath(1).c_str(), &info) == 0 && S_ISBLK(info.st_mode);
    argument.op = BLKPG_DEL_PARTITION;
    ::ioctl(fd, BLKPG, &argument);
    ::close(fd);
    if (!node) {
        *why = "partition device nodes do not appear in /dev here (no devtmpfs)";
    }
    return node;
}

} // namespace

void LoopDiskTest::SetUp() {
    std::string why;
    loop = LoopDevice::Create(kDiskBytes, &why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    if (!PartitionNodesAppear(*loop, &why)) {
        GTEST_SKIP() << why;
    }
    linuxbackend::LinuxPlatformOptions options;
    options.usbDisks = {loop->Path()};
    options.readEnvironment = false;
    options.lockDirectory = locks.Path();
    std::string error;
    backend = linuxbackend::CreateLinuxPlatform(options, &error);
    ASSERT_TRUE(backend) << error;
    const auto disks = backend->deviceTree().DiskInterfaces();
    ASSERT_TRUE(disks);
    for (const platform::DiskInterface& disk : *disks) {
        // The marks on both sides make the match exact: "#loop1&0#" is not found in the path of
        // loop10.
        if (disk.path.find("#" + loop->Name() + "&0#") != std::string::npos) {
            diskPath = disk.path;
        }
    }
    ASSERT_FALSE(diskPath.empty()) << "the loop disk has no disk interface";
}

void LoopDiskTest::TearDown() {
    // The backend goes first, so it is gone before its disk is detached and the backing file
    // deleted. After a skipped SetUp either pointer may be null, and reset accepts that.
    backend.reset();
    loop.reset();
}

platform::Handle LoopDiskTest::OpenDisk() {
    return storage().Open(diskPath, {});
}

bool LoopDiskTest::WriteLayout(std::uint32_t start, std::uint32_t sectors, std::uint8_t type) {
    const auto disk = OpenDisk();
    if (disk == platform::kNullHandle) {
        return false;
    }
    platform::DriveLayout layout;
    layout.signature = 0xDEADBEAF;
    layout.entries[0].startingOffset = static_cast<std::int64_t>(start) * 512;
    layout.entries[0].length = static_cast<std::int64_t>(sectors) * 512;
    layout.entries[0].hiddenSectors = start;
    layout.entries[0].number = 1;
    layout.entries[0].type = type;
    layout.entries[0].recognized = true;
    // Marking the empty slots too is what clears them; a slot left unmarked would not be asked to
    // change.
    for (auto& entry : layout.entries) {
        entry.rewrite = true;
    }
    // The kernel is told only after the layout was accepted, and the handle is closed on both
    // outcomes.
    const bool ok = storage().SetDriveLayout(disk, layout) && storage().UpdateProperties(disk);
    storage().Close(disk);
    return ok;
}

std::vector<std::uint8_t> LoopDiskTest::DiskBytes(std::uint64_t offset, std::size_t length) const {
    std::vector<std::uint8_t> bytes(length);
    const int fd = ::open(loop->Backing().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t got = ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
        // A short read shrinks the result and a failed one empties it, so callers can check the
        // size.
        bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        ::close(fd);
    }
    return bytes;
}

// The kernel gives start and size in units of 512 bytes. A partition that is gone has no such
// file, so a test can expect -1 for it.
long long LoopDiskTest::Sysfs(const std::string& name, const std::string& attribute) const {
    std::ifstream in("/sys/class/block/" + name + "/" + attribute);
    long long value = -1;
    if (!(in >> value)) {
        return -1;
    }
    return value;
}

CommandResult RunCommand(const std::vector<std::string>& argv) {
    CommandResult result;
    const auto run =
        linuxbackend::RunTool(argv, [&](std::string_view text) { result.output += text; });
    // The exit code counts only if the tool started; -1 keeps a tool that could not run apart from
    // one that ran and failed.
    result.status = run.started ? run.exitCode : -1;
    return result;
}

} // namespace looptest
