/*
 * Builds the Linux backend and tells whether the process has the rights to use it. LinuxPlatform
 * owns one Backend, and its interface objects all work on that same instance. CreateLinuxPlatform
 * first turns the configured loop devices into kernel names, because the Backend receives the
 * finished sets when it is constructed. The two helpers for a single volume go through that
 * factory and then search the block list for a drive letter. HasDiskAccess stands apart: the
 * factories do not call it, so a caller has to ask first.
 */
#include "platform/linux/linux_platform.h"

#include "platform/linux/backend.h"
#include "platform/linux/device_monitor.h"
#include "platform/linux/linux_device_tree.h"
#include "platform/linux/linux_passthrough.h"
#include "platform/linux/linux_storage.h"
#include "platform/linux/linux_system.h"
#include "platform/linux/linux_usb_host.h"
#include "platform/linux/loop_backing.h"
#include "platform/linux/text_util.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace linuxbackend {

namespace {

constexpr unsigned kLoopMajor = 7;
// Bit positions in the kernel's capability mask, used as shift counts in DiskAccessRefusal.
constexpr int kCapSysRawio = 17;
constexpr int kCapSysAdmin = 21;

class LinuxPlatform final : public platform::Platform {
public:
    LinuxPlatform(std::string sysRoot, UsbTakeover takeover, std::string lockDirectory)
        : backend_(std::move(sysRoot), std::move(takeover)), storage_(backend_),
          passThrough_(backend_), deviceTree_(backend_), usbHost_(backend_, UsbfsGetDescriptor),
          registry_(backend_), system_(backend_, std::move(lockDirectory)) {
        // Open handles keep the sysfs numbers they read until a device event
        // says the block devices changed (a tree that is not this machine's
        // has no events).
        if (backend_.root().IsRealRoot()) {
            // The callback captures `this`, so the object must stay at one address while events_
            // is alive.
            events_.WatchChanges([this] { backend_.NoteBlockChange(); });
        }
    }

    platform::Storage& storage() override { return storage_; }
    platform::PassThrough& passThrough() override { return passThrough_; }
    platform::DeviceTree& deviceTree() override { return deviceTree_; }
    platform::UsbHost& usbHost() override { return usbHost_; }
    platform::Registry& registry() override { return registry_; }
    platform::System& system() override { return system_; }
    platform::DeviceEvents& deviceEvents() override { return events_; }

    // Not part of the Platform interface; the helpers below reach it by casting the platform they
    // have just created.
    Backend& backend() { return backend_; }

private:
    // Must stay the first member. Members are constructed in this order and destroyed in reverse,
    // so the objects below receive a finished Backend and are gone before it is.
    Backend backend_;
    LinuxStorage storage_;
    LinuxPassThrough passThrough_;
    LinuxDeviceTree deviceTree_;
    LinuxUsbHost usbHost_;
    LinuxRegistry registry_;
    LinuxSystem system_;
    UdevDeviceEvents events_; // destroyed first: its thread ends before the rest goes
};

// The kernel name ("loop3") of a loop device given by its node, or nullopt.
std::optional<std::string> LoopName(const std::string& device) {
    struct stat info {};
    // stat follows symbolic links, so a link to a loop device is accepted too; from here on the
    // device number counts, not the spelling of the path.
    if (::stat(device.c_str(), &info) != 0 || !S_ISBLK(info.st_mode) ||
        ::major(info.st_rdev) != kLoopMajor) {
        return std::nullopt;
    }
    const SysRoot real("/");
    // "/sys/dev/block/7:3" is a link to the device's own sysfs folder, whose last component is the
    // kernel name, here "loop3".
    const auto path = real.Canonical("/sys/dev/block/" + std::to_string(::major(info.st_rdev)) +
                                     ":" + std::to_string(::minor(info.st_rdev)));
    if (!path) {
        return std::nullopt;
    }
    const std::string name = BaseName(*path);
    // A partition such as "loop3p1" also begins with "loop"; the "partition" file in its sysfs
    // folder tells it apart.
    if (name.rfind("loop", 0) != 0 || real.Exists(*path + "/partition")) {
        return std::nullopt;
    }
    // Only a loop device over a regular file: one over another block device
    // would make that device (a real disk) pass for a USB disk.
    int error = 0;
    const auto backing = LoopBackingOf(device, &error);
    if (backing && !backing->regularFile) {
        return std::nullopt;
    }
    return name;
}

// Reads the effective mask from the hexadecimal CapEff line. A missing line or an unreadable digit
// gives 0, which DiskAccessRefusal treats as having no rights.
std::uint64_t EffectiveCapabilities() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            const std::string hex = TrimRight(line.substr(7));
            std::uint64_t value = 0;
            for (char c : hex) {
                // Skips the white space between "CapEff:" and the digits.
                if (c == ' ' || c == '\t') {
                    continue;
                }
                const auto digit = ParseHex(std::string(1, c));
                if (!digit) {
                    return 0;
                }
                // Each digit shifts the value by four bits. The digits 220000 give 0x220000, which
                // has exactly bits 21 and 17 set, the two that DiskAccessRefusal looks for.
                value = (value << 4) | *digit;
            }
            return value;
        }
    }
    return 0;
}

} // namespace

std::string DiskAccessRefusal(bool root, std::uint64_t effectiveCapabilities) {
    const bool admin = (effectiveCapabilities >> kCapSysAdmin) & 1;
    const bool rawio = (effectiveCapabilities >> kCapSysRawio) & 1;
    // The capabilities decide, not the user ID: a process that is not root passes with both, and
    // root fails when either is missing.
    if (admin && rawio) {
        return {};
    }
    if (!root) {
        return "Tarvo needs administrator rights to read and format disks.\n"
               "Start it with:  pkexec tarvo";
    }
    // Root all the same: a container or a capability bounding set took the
    // capabilities away, and no other start gives them back.
    const std::string missing = !admin && !rawio
                                    ? "the capabilities CAP_SYS_ADMIN and CAP_SYS_RAWIO"
                                : !admin ? "the capability CAP_SYS_ADMIN"
                                         : "the capability CAP_SYS_RAWIO";
    return "Tarvo runs as root, but without " + missing +
           ", which it needs to read and format disks (a container or a capability bounding set "
           "removed it).\n"
           "Give the process CAP_SYS_ADMIN and CAP_SYS_RAWIO (for a container: --cap-add "
           "SYS_ADMIN --cap-add SYS_RAWIO).";
}

// `why` may be null, and is left untouched when access is granted.
bool HasDiskAccess(std::string* why) {
    std::string refusal = DiskAccessRefusal(::geteuid() == 0, EffectiveCapabilities());
    if (refusal.empty()) {
        return true;
    }
    if (why != nullptr) {
        *why = std::move(refusal);
    }
    return false;
}

std::shared_ptr<platform::Platform> CreateLinuxPlatform(const LinuxPlatformOptions& options,
                                                        std::string* error) {
    UsbTakeover takeover;
    // A bad name in the options ends the whole call, unlike one in the environment variable, which
    // is reported on stderr and skipped.
    for (const std::string& device : options.usbDisks) {
        const auto name = LoopName(device);
        if (!name) {
            if (error != nullptr) {
                *error = device + " is not a loop device over a regular file";
            }
            return nullptr;
        }
        // The sets hold kernel names ("loop3"), not the paths given by the caller.
        takeover.disks.insert(*name);
    }
    for (const std::string& device : options.usbVolumes) {
        const auto name = LoopName(device);
        if (!name) {
            if (error != nullptr) {
                *error = device + " is not a loop device over a regular file";
            }
            return nullptr;
        }
        takeover.volumes.insert(*name);
    }
    if (options.readEnvironment) {
        if (const char* text = std::getenv("TARVO_TREAT_AS_USB")) {
            std::string list = text;
            // Both separators become ',' so that one Split is enough: "/dev/loop3:/dev/loop4"
            // yields two devices.
            for (char& c : list) {
                if (c == ':') {
                    c = ',';
                }
            }
            for (const std::string& device : Split(list, ',')) {
                if (const auto name = LoopName(device)) {
                    takeover.disks.insert(*name);
                } else {
                    std::fprintf(stderr,
                                 "tarvo: TARVO_TREAT_AS_USB: %s is not a loop device over a "
                                 "regular file; ignored\n",
                                 device.c_str());
                }
            }
        }
    }
    return std::make_shared<LinuxPlatform>(options.sysRoot, std::move(takeover),
                                           options.lockDirectory);
}

std::shared_ptr<platform::Platform> CreateLinuxPlatform(const std::string& sysRoot) {
    LinuxPlatformOptions options;
    options.sysRoot = sysRoot;
    // No error pointer is passed, so a caller of this overload gets no message; TARVO_TREAT_AS_USB
    // is still read, as the option's default says.
    return CreateLinuxPlatform(options);
}

std::shared_ptr<platform::Platform> CreatePlatformForLoopVolume(const std::string& device,
                                                                char* letter, std::string* error) {
    LinuxPlatformOptions options;
    options.usbVolumes = {device};
    // Keeps TARVO_TREAT_AS_USB from adding further loop devices to the one asked for.
    options.readEnvironment = false;
    auto created = CreateLinuxPlatform(options, error);
    if (!created) {
        return nullptr;
    }
    // The cast holds because CreateLinuxPlatform returns either null or a LinuxPlatform.
    auto* linuxPlatform = static_cast<LinuxPlatform*>(created.get());
    const auto blocks = linuxPlatform->backend().Blocks();
    const auto name = LoopName(device);
    const DiskEntry* disk = name ? blocks->DiskByName(*name) : nullptr;
    // `disk` points into `blocks`, which therefore has to live until the letter is copied. A loop
    // device with no file attached has size 0 and is turned down here, as is one that got no
    // letter.
    if (disk == nullptr || disk->wholeLetter == 0 || disk->size512 == 0) {
        if (error != nullptr) {
            *error = device + " is not an attached loop device";
        }
        return nullptr;
    }
    if (letter != nullptr) {
        *letter = disk->wholeLetter;
    }
    return created;
}

std::shared_ptr<platform::Platform>
CreatePlatformForUsbPartition(const std::string& partition, char* letter, std::string* error) {
    LinuxPlatformOptions options;
    options.readEnvironment = false;
    auto created = CreateLinuxPlatform(options, error);
    if (!created) {
        return nullptr;
    }
    auto* linuxPlatform = static_cast<LinuxPlatform*>(created.get());
    const auto blocks = linuxPlatform->backend().Blocks();
    for (const DiskEntry& disk : blocks->disks) {
        // Loop devices that merely count as USB disks are passed over.
        if (!disk.usbStorage || disk.takenForUsb) {
            continue;
        }
        for (const PartitionEntry& entry : disk.partitions) {
            // Letter 0 means that the partition has no drive letter; such a match is not accepted
            // and the search goes on.
            if (entry.name == partition && entry.letter != 0) {
                if (letter != nullptr) {
                    *letter = entry.letter;
                }
                return created;
            }
        }
    }
    if (error != nullptr) {
        *error = partition + " is not a lettered partition of a USB disk";
    }
    return nullptr;
}

} // namespace linuxbackend
