/*
 * Decides whether a path may be used as the benchmark's target, and measures the file behind it
 * afterwards. CheckLoopDevice resolves the path to a real device node, then asks stat, sysfs and
 * the loop driver in turn, and gives up at the first answer that does not fit. Only after that
 * does it read the start of the device to name a partition table. BackingFileAllocatedKib works
 * later from the LoopDevice that the check filled in.
 */
#include "bench/loop_device.h"

#include "platform/linux/loop_backing.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace tarvo_bench {

namespace {

constexpr unsigned kLoopMajor = 7;
constexpr std::string_view kDeletedSuffix = " (deleted)";

// An empty file gives nullopt just as a missing one does, so callers need only one test. getline
// drops the newline that ends a sysfs value.
std::optional<std::string> ReadLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line)) {
        return std::nullopt;
    }
    return line;
}

// realpath follows symbolic links and fails when the path does not exist, so a result also proves
// that the name was there.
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

// "GPT" for a protective MBR (or a GPT header at block 1), "MBR" for a
// sector 0 that ends in 55 AA and has an entry with a type and a size, else "".
std::string PartitionTableOn(const std::string& node, std::uint32_t blockBytes) {
    // Opened for reading only. A device too short for two blocks, or one that cannot be read,
    // counts as having no table.
    std::ifstream disk(node, std::ios::binary);
    std::string head(2 * static_cast<std::size_t>(blockBytes), '\0');
    if (!disk.read(head.data(), static_cast<std::streamsize>(head.size()))) {
        return {};
    }
    const auto byte = [&head](std::size_t at) { return static_cast<unsigned char>(head[at]); };
    // The GPT header sits in the second logical block, so its offset follows the block size: byte
    // 512 or byte 4096.
    if (head.compare(blockBytes, 8, "EFI PART") == 0) {
        return "GPT";
    }
    // A FAT boot sector ends in 55 AA too, so the signature alone does not prove an MBR; the
    // entries below must bear it out.
    if (byte(510) != 0x55 || byte(511) != 0xAA) {
        return {};
    }
    bool any = false;
    // Four entries of 16 bytes start at 446, 462, 478 and 494. In each, byte 4 is the type and
    // bytes 12 to 15 are the sector count.
    for (std::size_t entry = 446; entry < 510; entry += 16) {
        const bool sized =
            byte(entry + 12) | byte(entry + 13) | byte(entry + 14) | byte(entry + 15);
        if (byte(entry + 4) == 0xEE) {
            return "GPT";
        }
        any = any || (byte(entry + 4) != 0 && sized);
    }
    return any ? "MBR" : "";
}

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
    // Going by major:minor finds the kernel's own entry for the device, whatever the node is
    // called.
    const std::string sys = "/sys/dev/block/" + std::to_string(::major(info.st_rdev)) + ":" +
                            std::to_string(::minor(info.st_rdev));
    const auto sysPath = RealPath(sys);
    struct stat partition {};
    // sysfs gives a "partition" file only to partitions, so finding one here means refusal.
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
    // These attributes are there to be read while a file is attached; a missing or zero size is
    // treated like a missing backing file.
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
    int error = 0;
    const auto behind = linuxbackend::LoopBackingOf(*node, &error);
    if (!behind || !behind->regularFile) {
        Refuse(why, path + " is a loop device backed by " +
                        (behind ? "the block device " + std::to_string(::major(behind->device)) +
                                      ":" + std::to_string(::minor(behind->device))
                                : std::string("something that cannot be told (") +
                                      std::strerror(error) + ")") +
                        "; tarvo-bench formats only loop devices backed by a regular file");
        return std::nullopt;
    }
    // sysfs counts size in 512-byte units even when the logical block is larger: 2048 means
    // 1048576 bytes.
    device.bytes = static_cast<std::uint64_t>(sectors) * 512;
    // An unreadable or unlisted value leaves the default of 512.
    if (const auto block = ReadLine(*sysPath + "/queue/logical_block_size")) {
        const unsigned long value = std::strtoul(block->c_str(), &end, 10);
        if (value == 512 || value == 1024 || value == 2048 || value == 4096) {
            device.blockBytes = static_cast<std::uint32_t>(value);
        }
    }
    // The kernel adds this suffix once the file is unlinked. The name then no longer leads to the
    // file, so backingFile stays empty and no allocated size is reported.
    if (backing->size() < kDeletedSuffix.size() ||
        backing->compare(backing->size() - kDeletedSuffix.size(), kDeletedSuffix.size(),
                         kDeletedSuffix) != 0) {
        device.backingFile = *backing;
    }
    device.partitionTable = PartitionTableOn(device.node, device.blockBytes);
    return device;
}

std::optional<std::uint64_t> BackingFileAllocatedKib(const LoopDevice& device) {
    struct stat info {};
    if (device.backingFile.empty() || ::stat(device.backingFile.c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    // st_blocks counts 512-byte units, so 8 blocks make 4 KiB; an odd count rounds down.
    return static_cast<std::uint64_t>(info.st_blocks) * 512 / 1024;
}

} // namespace tarvo_bench
