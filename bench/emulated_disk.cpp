/*
 * Decides whether a path names a disk that the device emulator serves, and refuses everything
 * else, because the caller goes on to format it. The bench file yields the disks that can be
 * recognised, and the path yields a device number. CheckEmulatedDiskIn then climbs sysfs from that
 * block device to its USB interface, USB device and host controller, testing each level. It takes
 * the root folder, command line and number as arguments, so it can also work on a prepared folder
 * tree. Each refusal returns nullopt with the reason in *why.
 */
#include "bench/emulated_disk.h"

#include "emulator/bench_layout.h"
#include "platform/sim/bench.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace tarvo_bench {

namespace {

namespace fs = std::filesystem;

constexpr const char* kOnlyEmulated =
    "with --emulator-bench, tarvo-bench formats only a disk that the device emulator serves "
    "to the rig's virtual machine (vm/run-guest.sh)";

// Reads the first line only. A file that cannot be read or has no line gives nullopt, while a
// blank line gives an empty string, so callers can tell the two apart.
std::optional<std::string> ReadLine(const fs::path& path) {
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line)) {
        return std::nullopt;
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

// The whole line must be a number, so "512 x" gives nullopt. With base 16 strtoull takes the
// digits with or without a 0x prefix, which covers both the USB and the PCI id files of sysfs.
std::optional<std::uint64_t> ReadNumber(const fs::path& path, int base = 10) {
    const auto line = ReadLine(path);
    if (!line || line->empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(line->c_str(), &end, base);
    if (end == line->c_str() || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

// The error code overload keeps a path that cannot be examined from throwing; it counts as absent.
bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The folder under `root` that `path` names, links resolved; nullopt when it
// does not exist or leads outside `root`.
std::optional<fs::path> Inside(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) {
        return std::nullopt;
    }
    const std::string text = canonical.string();
    // The closing slash keeps /tmp/rootless from passing as a folder inside /tmp/root. The root
    // "/" already ends in one, and adding another would match nothing. The root must itself be
    // canonical, because the comparison is by text.
    const std::string prefix = root.string() == "/" ? "/" : root.string() + "/";
    if (text.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    return canonical;
}

// The driver entry is a link whose last part is the driver's name. An unbound interface gives an
// empty string, which then fails the transport test.
std::string DriverOf(const fs::path& device) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(device / "driver", ec);
    return ec ? std::string() : target.filename().string();
}

// Compares whole words, so a longer kernel parameter that merely contains the marker does not
// count.
bool HasWord(const std::string& text, const std::string& word) {
    std::istringstream words(text);
    std::string w;
    while (words >> w) {
        if (w == word) {
            return true;
        }
    }
    return false;
}

// "MAJOR=8\nMINOR=16" of a block device's uevent.
std::optional<std::pair<unsigned, unsigned>> DeviceNumberOf(const fs::path& block) {
    std::ifstream file(block / "uevent");
    std::string line;
    std::optional<unsigned> major, minor;
    while (std::getline(file, line)) {
        // Searching backwards from position 0 tests for a prefix. Both prefixes are 6 characters
        // long, hence the offset used for the number.
        if (line.rfind("MAJOR=", 0) == 0) {
            major = static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 10));
        } else if (line.rfind("MINOR=", 0) == 0) {
            minor = static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 10));
        }
    }
    if (!major || !minor) {
        return std::nullopt;
    }
    return std::make_pair(*major, *minor);
}

std::string Hex4(std::uint16_t value) {
    char text[8];
    // Pads to four digits, so 0x951 becomes "0951", the way USB ids are usually written.
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

} // namespace

std::optional<std::vector<ServedDisk>> ServedDisksOf(const std::string& benchFile,
                                                     std::string* why) {
    const sim::BenchLoad load = sim::LoadBenchFile(benchFile);
    if (!load.bench) {
        *why = load.error;
        return std::nullopt;
    }
    std::vector<ServedDisk> served;
    for (const emu::PlacedDevice& placed : emu::LayoutOf(*load.bench).devices) {
        const sim::UsbDeviceDesc& d = *placed.desc;
        // In a USB device descriptor a string index of 0 means that there is no string, so a
        // serial set in the bench file would not reach the kernel. Such a device is left out and
        // its disk will be refused.
        if (!d.serial || d.serial->empty() || d.iSerialNumber == 0) {
            continue; // nothing to tell it from another disk by
        }
        for (const sim::DiskDesc& disk : load.bench->disks) {
            if (disk.id == *d.disk) {
                // The size in bytes is kept along with the ids, to be compared with what the
                // kernel reports for the disk.
                served.push_back(
                    {d.id, d.vendorId, d.productId, *d.serial, disk.sectors * disk.sectorBytes});
            }
        }
    }
    return served;
}

std::optional<EmulatedDisk> CheckEmulatedDiskIn(const std::string& sysRoot,
                                                const std::string& cmdline,
                                                const std::vector<ServedDisk>& served,
                                                const std::string& given, unsigned major,
                                                unsigned minor, std::string* why) {
    const auto refuse = [&](const std::string& reason) -> std::optional<EmulatedDisk> {
        *why = given + " " + reason + "; " + kOnlyEmulated;
        return std::nullopt;
    };
    // Comes first, so on a machine without the marker nothing in sysfs is looked at.
    if (!HasWord(cmdline, kGuestMarker)) {
        return refuse("is not in the rig's virtual machine (no \"" + std::string(kGuestMarker) +
                      "\" on the kernel command line)");
    }
    std::error_code ec;
    const fs::path root = fs::canonical(sysRoot, ec);
    if (ec) {
        return refuse("cannot be looked up: no " + sysRoot);
    }
    // The entry for 8:17 is a link that resolves to a folder such as .../block/sdb/sdb1. The climb
    // below depends on this resolved path, since the parents of the link itself say nothing about
    // the hardware.
    const auto block = Inside(root, root / "sys/dev/block" /
                                        (std::to_string(major) + ":" + std::to_string(minor)));
    if (!block) {
        return refuse("is a block device the kernel does not list");
    }
    EmulatedDisk found;
    fs::path disk = *block;
    // The kernel puts a "partition" file only in the folder of a partition, and the parent of that
    // folder is the disk. Given sdb1, the disk becomes sdb and the name sdb1 is kept; given sdb,
    // the name stays empty for now.
    if (Exists(*block / "partition")) {
        disk = block->parent_path();
        found.partitionName = block->filename().string();
    }
    found.diskName = disk.filename().string();
    if (disk.parent_path().filename() != "block" || found.diskName.rfind("sd", 0) != 0) {
        return refuse("is not a SCSI disk or a partition of one");
    }
    // The USB interface that carries the disk, and its device.
    fs::path interface = disk.parent_path();
    // Climbs through the SCSI levels to the first folder that describes a USB interface. The path
    // lies under root, so the loop ends there at the latest, and reaching it means that the disk
    // is not on USB.
    while (interface != root && !Exists(interface / "bInterfaceClass")) {
        interface = interface.parent_path();
    }
    if (interface == root) {
        return refuse("is not on USB");
    }
    found.transport = DriverOf(interface);
    if (found.transport != "usb-storage" && found.transport != "uas") {
        return refuse("is on a USB interface bound to \"" + found.transport +
                      "\", not usb-storage or uas");
    }
    const fs::path usb = interface.parent_path();
    const auto vendor = ReadNumber(usb / "idVendor", 16);
    const auto product = ReadNumber(usb / "idProduct", 16);
    const auto serial = ReadLine(usb / "serial");
    const ServedDisk* match = nullptr;
    // Vendor, product and serial must all be readable and equal, so a missing file rules out a
    // match. If several entries fit, the last one is kept.
    for (const ServedDisk& s : served) {
        if (vendor && product && serial && *vendor == s.vendorId && *product == s.productId &&
            *serial == s.serial) {
            match = &s;
        }
    }
    if (match == nullptr) {
        return refuse("is a USB disk (" +
                      (vendor ? Hex4(static_cast<std::uint16_t>(*vendor)) : "?") + ":" +
                      (product ? Hex4(static_cast<std::uint16_t>(*product)) : "?") + ", serial \"" +
                      serial.value_or("") + "\") that the bench file does not give the emulator");
    }
    // The host controller: up from the device to its root hub ("usbN"), whose
    // parent is the controller.
    fs::path hub = usb;
    // Both conditions are needed: the name alone could belong to another folder, and idVendor is
    // also present in devices below the root hub, which have names like 1-2.
    while (hub != root &&
           !(hub.filename().string().rfind("usb", 0) == 0 && Exists(hub / "idVendor"))) {
        hub = hub.parent_path();
    }
    const fs::path controller = hub.parent_path();
    const auto pciVendor = ReadNumber(controller / "vendor", 16);
    const auto pciDevice = ReadNumber(controller / "device", 16);
    // An optional without a value compares unequal to any number, so a missing vendor or device
    // file leads to a refusal as well.
    if (hub == root || pciVendor != 0x1b36u || pciDevice != 0x000du) {
        return refuse("is not behind QEMU's xHCI controller (PCI 1b36:000d)");
    }
    const auto size512 = ReadNumber(disk / "size");
    // The kernel gives this size in units of 512 bytes whatever the block size of the disk, so
    // 2097152 stands for 1 GiB. The comparison refuses a disk with the right ids but another
    // capacity.
    if (!size512 || *size512 * 512 != match->bytes) {
        return refuse("holds " + std::to_string(size512.value_or(0) * 512) + " bytes, not the " +
                      std::to_string(match->bytes) + " of the bench's device " + match->id);
    }
    // A whole disk is accepted only when it leaves no doubt about which partition is meant; with
    // none or with two, the user has to name one.
    if (found.partitionName.empty()) {
        std::vector<std::string> partitions;
        for (const auto& entry : fs::directory_iterator(disk, ec)) {
            if (Exists(entry.path() / "partition")) {
                partitions.push_back(entry.path().filename().string());
            }
        }
        if (partitions.size() != 1) {
            return refuse("holds " + std::to_string(partitions.size()) +
                          " partitions; give one partition (/dev/" + found.diskName +
                          "N) or a disk with exactly one");
        }
        found.partitionName = partitions.front();
    }
    const fs::path partition = disk / found.partitionName;
    // Both values are again in units of 512 bytes and are stored that way; callers convert them to
    // device blocks.
    const auto start = ReadNumber(partition / "start");
    const auto length = ReadNumber(partition / "size");
    if (!start || !length || *length == 0) {
        return refuse("has a partition whose place the kernel does not give");
    }
    found.partitionStart512 = *start;
    found.partitionSize512 = *length;
    found.bytes = *size512 * 512;
    if (const auto logical = ReadNumber(disk / "queue/logical_block_size")) {
        // Any other or missing value leaves blockBytes as it was initialised.
        if (*logical == 512 || *logical == 1024 || *logical == 2048 || *logical == 4096) {
            found.blockBytes = static_cast<std::uint32_t>(*logical);
        }
    }
    found.diskNode = "/dev/" + found.diskName;
    found.partitionNode = "/dev/" + found.partitionName;
    found.deviceId = match->id;
    return found;
}

std::optional<EmulatedDisk> CheckEmulatedDisk(const std::string& path, const std::string& benchFile,
                                              std::string* why) {
    std::string benchWhy;
    const auto served = ServedDisksOf(benchFile, &benchWhy);
    if (!served) {
        *why = "--emulator-bench: " + benchWhy;
        return std::nullopt;
    }
    struct stat info {};
    char resolved[PATH_MAX];
    // Links such as those in /dev/disk are followed first. The device number is taken from the
    // resolved node, and the sysfs lookup starts from that number instead of a name.
    if (::realpath(path.c_str(), resolved) == nullptr || ::stat(resolved, &info) != 0) {
        *why = path + " does not exist; " + kOnlyEmulated;
        return std::nullopt;
    }
    if (!S_ISBLK(info.st_mode)) {
        *why = path + " is not a block device; " + kOnlyEmulated;
        return std::nullopt;
    }
    // An unreadable command line becomes an empty one, which lacks the marker and so leads to a
    // refusal.
    const std::string cmdline = ReadLine("/proc/cmdline").value_or("");
    auto disk = CheckEmulatedDiskIn("/", cmdline, *served, path, ::major(info.st_rdev),
                                    ::minor(info.st_rdev), why);
    if (!disk) {
        return std::nullopt;
    }
    // The nodes handed to the backend and the floor are the kernel's names in
    // /dev: they must be the devices just checked.
    const auto sameDevice = [](const std::string& node, const fs::path& sys) {
        struct stat at {};
        // The node must exist, be a block device and carry the same major and minor numbers that
        // the uevent file gives. A uevent file without both numbers counts as a mismatch.
        const auto number = DeviceNumberOf(sys);
        return ::stat(node.c_str(), &at) == 0 && S_ISBLK(at.st_mode) && number &&
               ::major(at.st_rdev) == number->first && ::minor(at.st_rdev) == number->second;
    };
    const fs::path diskSys = fs::path("/sys/class/block") / disk->diskName;
    // Both nodes are compared because both are used later: the partition is formatted, and the
    // floor run is also given the disk itself.
    if (!sameDevice(disk->diskNode, diskSys) ||
        !sameDevice(disk->partitionNode, fs::path("/sys/class/block") / disk->partitionName)) {
        *why = path + ": " + disk->diskNode + " or " + disk->partitionNode +
               " is not the device the kernel names so";
        return std::nullopt;
    }
    return disk;
}

} // namespace tarvo_bench
