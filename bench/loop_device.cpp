#include "bench/loop_device.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace tarvo_bench {

namespace {

constexpr unsigned kLoopMajor = 7;
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::optional<std::string> ReadLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line)) {
        return std::nullopt;
    }
    return line;
}

std::optional<std::string> RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return std::nullopt;
    }
    return std::string(resolved);
}

void Refuse(std::string* why, const std::string& text) {
    if (why != nullptr) {
        *why = text;
    }
}

constexpr const char* kOnlyLoopDevices =
    "tarvo-bench formats and reads only loop devices (make one with: losetup -f --show FILE)";

} // namespace

std::optional<LoopDevice> CheckLoopDevice(const std::string& path, std::string* why) {
    const std::string refusal = path + " is not a loop device; " + kOnlyLoopDevices;
    const auto node = RealPath(path);
    struct stat info {};
    if (!node || ::stat(node->c_str(), &info) != 0) {
        Refuse(why, path + " does not exist; " + kOnlyLoopDevices);
        return std::nullopt;
    }
    if (!S_ISBLK(info.st_mode) || ::major(info.st_rdev) != kLoopMajor) {
        Refuse(why, refusal);
        return std::nullopt;
    }
    const std::string sys = "/sys/dev/block/" + std::to_string(::major(info.st_rdev)) + ":" +
                            std::to_string(::minor(info.st_rdev));
    const auto sysPath = RealPath(sys);
    struct stat partition {};
    if (!sysPath || ::stat((*sysPath + "/partition").c_str(), &partition) == 0) {
        Refuse(why, refusal);
        return std::nullopt;
    }
    LoopDevice device;
    device.node = *node;
    device.name = sysPath->substr(sysPath->rfind('/') + 1);
    if (device.name.rfind("loop", 0) != 0) {
        Refuse(why, refusal);
        return std::nullopt;
    }
    const auto size = ReadLine(*sysPath + "/size");
    const auto backing = ReadLine(*sysPath + "/loop/backing_file");
    char* end = nullptr;
    const unsigned long long sectors = size ? std::strtoull(size->c_str(), &end, 10) : 0;
    if (!backing || sectors == 0) {
        Refuse(why, path +
                        " is a loop device with no file attached "
                        "(attach one with: losetup " +
                        path + " FILE)");
        return std::nullopt;
    }
    device.bytes = static_cast<std::uint64_t>(sectors) * 512;
    if (const auto block = ReadLine(*sysPath + "/queue/logical_block_size")) {
        const unsigned long value = std::strtoul(block->c_str(), &end, 10);
        if (value == 512 || value == 1024 || value == 2048 || value == 4096) {
            device.blockBytes = static_cast<std::uint32_t>(value);
        }
    }
    if (backing->size() < kDeletedSuffix.size() ||
        backing->compare(backing->size() - kDeletedSuffix.size(), kDeletedSuffix.size(),
                         kDeletedSuffix) != 0) {
        device.backingFile = *backing;
    }
    return device;
}

std::optional<std::uint64_t> BackingFileAllocatedKib(const LoopDevice& device) {
    struct stat info {};
    if (device.backingFile.empty() || ::stat(device.backingFile.c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.st_blocks) * 512 / 1024;
}

} // namespace tarvo_bench
