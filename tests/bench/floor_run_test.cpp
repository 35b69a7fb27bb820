// The floor program clears a range of a loop device in the engine's pieces
// and reads each piece back.

#include "bench/floor_run.h"
#include "tests/linux/loop_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::uint8_t> Bytes(const std::string& file, std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> out(length);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::pread(fd, out.data(), length, static_cast<off_t>(offset)) !=
                      static_cast<ssize_t>(length)) {
        out.clear();
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return out;
}

TEST(FloorRun, ClearsTheRangeInPiecesAndNothingElse) {
    std::string why;
    auto loop = looptest::LoopDevice::Create(1 << 20, &why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    {
        const int fd = ::open(loop->Path().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::vector<std::uint8_t> fill(1 << 20, 0xA5);
        ASSERT_EQ(::pwrite(fd, fill.data(), fill.size(), 0), static_cast<ssize_t>(fill.size()));
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
    }
    // 300 blocks of 512 from block 8: pieces of 128, 128 and 44 blocks.
    const tarvo_bench::FloorRun run = tarvo_bench::RunFloor(loop->Path(), 512, 8, 300);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.pieces, 3u);
    EXPECT_GT(run.seconds, 0);
    EXPECT_EQ(Bytes(loop->Path(), 8 * 512, 300 * 512), std::vector<std::uint8_t>(300 * 512, 0));
    EXPECT_EQ(Bytes(loop->Path(), 7 * 512, 512), std::vector<std::uint8_t>(512, 0xA5));
    EXPECT_EQ(Bytes(loop->Path(), 308 * 512, 512), std::vector<std::uint8_t>(512, 0xA5));

    // 4096-byte blocks: pieces of 16 blocks.
    const auto four = tarvo_bench::RunFloor(loop->Path(), 4096, 0, 40);
    ASSERT_TRUE(four.ok) << four.error;
    EXPECT_EQ(four.pieces, 3u);

    // Past the end of the device: a failure with its reason, not a time.
    const auto beyond = tarvo_bench::RunFloor(loop->Path(), 512, 2000, 100);
    EXPECT_FALSE(beyond.ok);
    EXPECT_FALSE(beyond.error.empty());
    EXPECT_FALSE(tarvo_bench::RunFloor(loop->Path(), 512, 0, 8, 1000).ok) << "uneven pieces";
}

// As our run opens its volume, the floor opens the device exclusively (and
// the peer tools are started only where that would succeed): while another
// program holds it (or a file system is mounted on it) the floor is refused
// and writes nothing.
TEST(FloorRun, RefusesADeviceAnotherProgramHolds) {
    std::string why;
    auto loop = looptest::LoopDevice::Create(1 << 20, &why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    {
        const int fd = ::open(loop->Path().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::vector<std::uint8_t> fill(64 << 10, 0xA5);
        ASSERT_EQ(::pwrite(fd, fill.data(), fill.size(), 0), static_cast<ssize_t>(fill.size()));
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
    }
    EXPECT_EQ(tarvo_bench::DeviceInUse(loop->Path()), "");
    const int holder = ::open(loop->Path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // The peer tools are held to the same: mkntfs would write regardless.
    EXPECT_NE(tarvo_bench::DeviceInUse(loop->Path()).find(loop->Path() + " is in use"),
              std::string::npos);
    const tarvo_bench::FloorRun run = tarvo_bench::RunFloor(loop->Path(), 512, 0, 128);
    ::close(holder);
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.error.find(loop->Path() + " is in use"), std::string::npos) << run.error;
    EXPECT_EQ(run.pieces, 0u);
    EXPECT_EQ(Bytes(loop->Path(), 0, 64 << 10), std::vector<std::uint8_t>(64 << 10, 0xA5));
}

} // namespace
