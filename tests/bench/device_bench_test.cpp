// tarvo-bench format --device on a real loop device: the peer and the floor
// write the device our run formats, so they write only after a run of ours
// has succeeded there, and our run comes last, so the device is left holding
// our file system.

#include "tests/bench/run_program.h"
#include "tests/linux/loop_device.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

namespace {

namespace fs = std::filesystem;
using bench_test::ReadFile;
using bench_test::RunProgram;

constexpr std::uint64_t kDeviceBytes = 128ull << 20;
constexpr std::size_t kHeadBytes = 8 << 20; // more than any floor clears here

std::string Head(const std::string& device) {
    return ReadFile(device, kHeadBytes).substr(0, kHeadBytes);
}

// An open file descriptor closed with its owner.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Another program holding the device as our run's volume open holds it
// (O_EXCL), or an ntfs-3g mount of the NTFS on it: our run is refused, and
// neither mkfs.fat, mkntfs nor the floor writes a byte.
TEST(DeviceBench, NothingWritesADeviceOurRunIsRefused) {
    std::string why;
    auto loop = looptest::LoopDevice::Create(kDeviceBytes, &why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    looptest::TempFolder folder;
    const fs::path out = fs::path(folder.Path()) / "bench.out";
    {
        Fd fill{::open(loop->Path().c_str(), O_WRONLY | O_CLOEXEC)};
        ASSERT_GE(fill.fd, 0);
        const std::string pattern(kHeadBytes, '\xA5');
        ASSERT_EQ(::pwrite(fill.fd, pattern.data(), pattern.size(), 0),
                  static_cast<ssize_t>(pattern.size()));
        ASSERT_EQ(::fsync(fill.fd), 0);
    }
    const std::vector<std::vector<std::string>> commands = {
        {TARVO_BENCH_PROGRAM, "format", "--device", loop->Path(), "--runs", "1"},
        {TARVO_BENCH_PROGRAM, "format", "--device", loop->Path(), "--compare", "--runs", "1"},
        {TARVO_BENCH_PROGRAM, "format", "--device", loop->Path(), "--fs", "NTFS", "--compare",
         "--runs", "1"},
    };
    {
        const std::string before = Head(loop->Path());
        Fd holder{::open(loop->Path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC)};
        ASSERT_GE(holder.fd, 0);
        for (const auto& command : commands) {
            SCOPED_TRACE(command[4]);
            EXPECT_NE(RunProgram(command, out), 0) << ReadFile(out);
            EXPECT_EQ(ReadFile(out).find("peer-seconds"), std::string::npos) << ReadFile(out);
            EXPECT_TRUE(Head(loop->Path()) == before) << "the held device was written";
        }
    }

    // The same under a read-write ntfs-3g mount of an NTFS on the device.
    ASSERT_EQ(RunProgram({"/usr/sbin/mkntfs", "-F", "-Q", loop->Path()}, out), 0) << ReadFile(out);
    const fs::path point = fs::path(folder.Path()) / "mnt";
    fs::create_directory(point);
    if (RunProgram({"/usr/bin/ntfs-3g", loop->Path(), point.string()}, out) != 0) {
        GTEST_SKIP() << "ntfs-3g cannot mount here: " << ReadFile(out);
    }
    struct Unmount {
        fs::path point;
        ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{point};
    const std::string boot = Head(loop->Path()).substr(0, 512);
    for (const auto& command : commands) {
        SCOPED_TRACE(command[4]);
        EXPECT_NE(RunProgram(command, out), 0) << ReadFile(out);
        EXPECT_EQ(Head(loop->Path()).substr(0, 512), boot) << "the mounted NTFS was written";
    }
}

// The device ends up holding what our run wrote, whatever ran beside it:
// fsck.fat passes and the boot sector is ours, not mkfs.fat's.
TEST(DeviceBench, TheDeviceIsLeftWithOurFileSystem) {
    std::string why;
    auto loop = looptest::LoopDevice::Create(kDeviceBytes, &why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    looptest::TempFolder folder;
    const fs::path out = fs::path(folder.Path()) / "bench.out";
    const std::vector<std::vector<std::string>> commands = {
        {TARVO_BENCH_PROGRAM, "format", "--device", loop->Path()},
        {TARVO_BENCH_PROGRAM, "format", "--device", loop->Path(), "--compare", "--runs", "2"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.size());
        ASSERT_EQ(RunProgram(command, out), 0) << ReadFile(out);
        const std::string said = ReadFile(out);
        EXPECT_NE(said.find("outcome: success"), std::string::npos) << said;
        EXPECT_NE(said.find("floor-seconds"), std::string::npos) << "the floor ran: " << said;
        EXPECT_EQ(said.find("-outcome: failure"), std::string::npos) << said;
        EXPECT_EQ(RunProgram({"/usr/sbin/fsck.fat", "-n", loop->Path()}, out), 0) << ReadFile(out);
        EXPECT_EQ(Head(loop->Path()).substr(3, 8), "MSWIN4.1");
    }
}

} // namespace
