// How a disk or volume handle reaches its device: the path (SG_IO or block
// I/O) is decided by the first request and kept, and the sysfs numbers are
// read once and again only after the backend heard of a change.

#include "platform/linux/backend.h"
#include "platform/linux/linux_passthrough.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/linux_storage.h"
#include "tests/linux/fake_sysfs.h"
#include "tests/linux/loop_device.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using linuxbackend::CommandPath;

// The last block of the device as READ CAPACITY (10) reports it; nullopt
// when the command did not complete with good status.
std::optional<std::uint32_t> LastBlock(platform::PassThrough& pass, platform::Handle handle) {
    std::vector<std::uint8_t> reply(8);
    platform::ScsiRequest request;
    const std::vector<std::uint8_t> cdb = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    request.cdb = cdb;
    request.direction = platform::DataDirection::In;
    request.data = reply;
    request.timeoutSeconds = 10;
    const platform::ScsiResult result = pass.Scsi(handle, request);
    if (!result.completed || result.scsiStatus != 0) {
        return std::nullopt;
    }
    return (std::uint32_t{reply[0]} << 24) | (std::uint32_t{reply[1]} << 16) |
           (std::uint32_t{reply[2]} << 8) | reply[3];
}

// A loop disk in a hand-built tree whose device node is a plain file: SG_IO
// on it is refused (ENOTTY), as a loop device refuses it.
class FakeLoopVolume : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dir = "/sys/devices/virtual/block/loop0";
        sys.File(dir + "/uevent", "MAJOR=7\nMINOR=0\nDEVNAME=loop0\nDEVTYPE=disk\n");
        sys.File(dir + "/size", "2048");
        sys.File(dir + "/queue/logical_block_size", "512");
        sys.Link("/sys/class/block/loop0", dir);
        Resize(2048);
        linuxbackend::UsbTakeover takeover;
        takeover.volumes = {"loop0"};
        backend = std::make_unique<linuxbackend::Backend>(sys.Root(), takeover);
        storage = std::make_unique<linuxbackend::LinuxStorage>(*backend);
        pass = std::make_unique<linuxbackend::LinuxPassThrough>(*backend);
    }
    // The node's size, and sysfs's figure for it.
    void Resize(std::uint64_t sectors) {
        sys.Dir("/dev");
        const std::string node = sys.Root() + "/dev/loop0";
        const int fd = ::open(node.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(sectors * 512)), 0);
        ::close(fd);
        sys.File("/sys/devices/virtual/block/loop0/size", std::to_string(sectors));
    }

    fakesys::FakeSysfs sys;
    std::unique_ptr<linuxbackend::Backend> backend;
    std::unique_ptr<linuxbackend::LinuxStorage> storage;
    std::unique_ptr<linuxbackend::LinuxPassThrough> pass;
};

TEST_F(FakeLoopVolume, FirstRequestDecidesThePathAndSysfsIsReadOnce) {
    const platform::Handle volume = storage->Open("\\\\.\\C:", {});
    ASSERT_NE(volume, platform::kNullHandle) << platform::LastError();
    auto object = backend->handles().Get(volume);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->path, CommandPath::Undecided);

    EXPECT_EQ(LastBlock(*pass, volume), 2047u);
    EXPECT_EQ(object->path, CommandPath::BlockIo);
    EXPECT_EQ(object->refusal, ENOTTY) << "the error of the refused SG_IO is kept";

    // The device grows without the backend hearing of it: the handle keeps
    // the numbers it read.
    Resize(4096);
    EXPECT_EQ(LastBlock(*pass, volume), 2047u);
    EXPECT_EQ(storage->GetPartitionInfo(volume)->length, 2048 * 512);

    // A device event (or a partition change made here) counts as a change:
    // the numbers are read again.
    backend->NoteBlockChange();
    EXPECT_EQ(LastBlock(*pass, volume), 4095u);
    EXPECT_EQ(storage->GetPartitionInfo(volume)->length, 4096 * 512);
    EXPECT_EQ(object->path, CommandPath::BlockIo);

    // Commands outside the block set are refused with the kept error.
    std::vector<std::uint8_t> inquiry(36);
    platform::ScsiRequest request;
    const std::vector<std::uint8_t> cdb = {0x12, 0, 0, 0, 36, 0};
    request.cdb = cdb;
    request.direction = platform::DataDirection::In;
    request.data = inquiry;
    const platform::ScsiResult refused = pass->Scsi(volume, request);
    EXPECT_FALSE(refused.completed);
    EXPECT_EQ(refused.error.code, static_cast<std::uint32_t>(ENOTTY));
    storage->Close(volume);
}

TEST_F(FakeLoopVolume, EachHandleDecidesForItself) {
    const platform::Handle first = storage->Open("\\\\.\\C:", {});
    const platform::Handle second = storage->Open("\\\\.\\C:", {});
    ASSERT_NE(first, platform::kNullHandle);
    ASSERT_NE(second, platform::kNullHandle);
    EXPECT_EQ(LastBlock(*pass, first), 2047u);
    EXPECT_EQ(backend->handles().Get(first)->path, CommandPath::BlockIo);
    EXPECT_EQ(backend->handles().Get(second)->path, CommandPath::Undecided);
    Resize(4096);
    EXPECT_EQ(LastBlock(*pass, second), 4095u) << "a handle's first use reads sysfs";
    EXPECT_EQ(LastBlock(*pass, first), 2047u);
    storage->Close(first);
    storage->Close(second);
}

// On this machine: a loop device resized under an open handle. The kernel
// announces the new size with a device event, after which the handle reports
// it.
TEST(LoopVolumeEvents, AResizedDeviceIsSeenAfterItsEvent) {
    std::string why;
    auto loop = looptest::LoopDevice::Create(8ull << 20, &why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    char letter = 0;
    auto platform = linuxbackend::CreatePlatformForLoopVolume(loop->Path(), &letter, &why);
    ASSERT_TRUE(platform) << why;
    platform::OpenOptions options;
    options.noBuffering = true;
    const std::string path = std::string("\\\\.\\") + letter + ":";
    const platform::Handle volume = platform->storage().Open(path, options);
    ASSERT_NE(volume, platform::kNullHandle) << platform::LastError();
    auto& pass = platform->passThrough();
    EXPECT_EQ(LastBlock(pass, volume), (8u << 11) - 1);

    ASSERT_EQ(::truncate(loop->Backing().c_str(), 16 << 20), 0);
    const int fd = ::open(loop->Path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ioctl(fd, LOOP_SET_CAPACITY, 0), 0);
    ::close(fd);

    std::optional<std::uint32_t> last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        last = LastBlock(pass, volume);
        if (last == (16u << 11) - 1) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(last, (16u << 11) - 1) << "the resize event did not reach the open handle";
    platform->storage().Close(volume);
}

} // namespace
