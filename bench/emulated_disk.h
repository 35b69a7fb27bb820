#pragma once
// tarvo-bench may also format a USB disk inside the rig's virtual machine
// (vm/run-guest.sh), through the Linux backend's SCSI path, but only a disk
// that our device emulator serves there, never any other. A --device given
// with the emulator's bench file is accepted only when all of these hold,
// checked before anything opens it:
//   - this machine is the rig's guest: its kernel command line holds the
//     word "tarvo.vm", which the rig passes to the guest's kernel;
//   - the node is a block device, a whole SCSI disk or a partition of one,
//     under a USB interface bound to usb-storage or uas;
//   - that USB device's vendor id, product id and serial number are those of
//     a device the emulator serves from the bench file, and the disk's size
//     is that device's disk in the bench;
//   - the USB bus is QEMU's xHCI controller (PCI 1b36:000d), the controller
//     the rig gives the guest.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo_bench {

inline constexpr const char* kGuestMarker = "tarvo.vm";

// A mass-storage device the emulator serves, as the bench file gives it.
struct ServedDisk {
    std::string id; // the bench's device id
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;
    std::uint64_t bytes = 0; // the size of its disk
};

struct EmulatedDisk {
    std::string diskNode;      // "/dev/sdb": where the SCSI commands go
    std::string diskName;      // "sdb"
    std::string partitionNode; // "/dev/sdb1": the volume formatted
    std::string partitionName; // "sdb1"
    std::uint64_t partitionStart512 = 0;
    std::uint64_t partitionSize512 = 0;
    std::uint64_t bytes = 0;        // the whole disk
    std::uint32_t blockBytes = 512; // logical block size
    std::string transport;          // "usb-storage" (bulk-only) or "uas"
    std::string deviceId;           // the bench's id of the USB device
};

// The devices with a disk that the emulator serves from `benchFile`;
// nullopt and *why when the file cannot be read.
std::optional<std::vector<ServedDisk>> ServedDisksOf(const std::string& benchFile,
                                                     std::string* why);

// The check itself over a sysfs tree at `sysRoot` ("/" on a real machine),
// the kernel command line `cmdline`, and the node `given` (for messages),
// already known to be a block device with the number major:minor.
std::optional<EmulatedDisk> CheckEmulatedDiskIn(const std::string& sysRoot,
                                                const std::string& cmdline,
                                                const std::vector<ServedDisk>& served,
                                                const std::string& given, unsigned major,
                                                unsigned minor, std::string* why);

// The check on this machine: `path` (a symbolic link is followed) against the
// bench file the emulator serves.
std::optional<EmulatedDisk> CheckEmulatedDisk(const std::string& path, const std::string& benchFile,
                                              std::string* why);

} // namespace tarvo_bench
