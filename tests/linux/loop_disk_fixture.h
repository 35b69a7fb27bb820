#pragma once
// A loop device taken for a USB mass-storage disk, with a Linux backend built
// for it. Tests skip (with the reason) where loop devices cannot be made.

#include "platform/linux/linux_platform.h"
#include "tests/linux/loop_device.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace looptest {

class LoopDiskTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kDiskBytes = 64ull << 20;

    void SetUp() override;
    void TearDown() override;

    platform::Storage& storage() { return backend->storage(); }
    // Opens the loop disk by its disk interface path.
    platform::Handle OpenDisk();
    // One partition from `start` of `sectors` with `type`, other slots cleared.
    bool WriteLayout(std::uint32_t start, std::uint32_t sectors, std::uint8_t type);
    // Bytes of the disk as they reached the backing file.
    std::vector<std::uint8_t> DiskBytes(std::uint64_t offset, std::size_t length) const;
    // A number from /sys/class/block/<name>/<attribute>; -1 when absent.
    long long Sysfs(const std::string& name, const std::string& attribute) const;

    std::unique_ptr<LoopDevice> loop;
    TempFolder locks;
    std::shared_ptr<platform::Platform> backend;
    std::string diskPath;
};

// Runs a command (no shell) and returns its exit status and output.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult RunCommand(const std::vector<std::string>& argv);

} // namespace looptest
