#pragma once
// The disks of `tarvo list` and the disk a `tarvo format` names: the
// Halvern disks the window's refresh lists, in the window's order, with what
// the window's device selection shows of each (volumes, capacity line) and
// what a careful administrator wants to see besides (device nodes, file
// systems and labels as blkid sees them, mount points, holders).
//
// Runs on the calling thread through the installed platform; sends no
// command to a drive that the window's refresh would not send, except the
// SMART reads of the listed disks when the health is asked for.

#include "app/drive_identity.h"
#include "drive/smart.h"
#include "platform/storage.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace cli {

struct ListedVolume {
    char letter = 0;                   // the window's drive-list entry "%c:"
    std::uint32_t partitionNumber = 0; // 1-based
    std::int64_t startingOffset = 0;   // bytes from the start of the disk
    std::uint64_t startSector = 0;     // in the disk's sectors
    std::uint64_t sectors = 0;
    std::uint64_t bytes = 0;
    std::uint8_t type = 0; // MBR type byte (0 on GPT)
    platform::PartitionStyle style = platform::PartitionStyle::Mbr;
    std::optional<std::string> fileSystem; // as the system recognises it; nullopt: none
    std::optional<std::string> label;
    std::optional<platform::DeviceUse> use; // nullopt when the system cannot tell
};

struct ListedDisk {
    int driveNumber = -1; // the number in the window's entry
    std::string entry;    // "1: Portable Drive"
    std::uint16_t vendorId = 0, productId = 0;
    std::string usbProduct;   // the USB product string
    DriveIdentity identity;   // USB serial, IDENTIFY model and serial, size, sector size
    std::string capacityText; // "Capacity : 465.76 GB", as the window shows the whole disk
    std::string node;         // the disk's device node ("" when the system cannot tell)
    std::vector<platform::DeviceUse> diskUse; // the disk's own use, when known (0 or 1)
    std::vector<ListedVolume> volumes;        // in the window's drive-list order
    // Partition style of the volume behind each letter A..Z (what JobSetup takes).
    std::array<int, 26> partitionStyle{};
    // The drive's health, when it was asked for (ListHalvernDisks(true)).
    std::optional<smart::HealthReport> health;
};

// The Halvern disks, in the window's device-list order. With `readHealth`,
// each listed disk's health is read too, once, through the bridge class that
// answered its IDENTIFY while the drive is open anyway; the other drives get
// no SMART command.
std::vector<ListedDisk> ListHalvernDisks(bool readHealth = false);

// The disk that `diskArgument` names among `disks`: its USB serial, its device node
// (any path to it), or "#N" for the number of the window's entry. nullptr
// when none of them is named so.
const ListedDisk* FindListedDisk(const std::vector<ListedDisk>& disks, const std::string& diskArgument);

// Says on `err` why `diskArgument` names none of `disks` and returns the exit code:
// usage when it names a volume's node, refused when it names a disk that is
// there but not a Halvern disk, failed when there is no such disk.
int ReportUnknownDisk(const std::vector<ListedDisk>& disks, const std::string& diskArgument,
                      const std::string& program, std::ostream& err);

// The window's capacity line of a whole disk from its geometry and the first
// partition's starting offset (0 when there is none): whole cylinders, less
// the space in front of partition 1, in MiB.
std::string WholeDiskCapacityText(const std::optional<platform::DiskGeometry>& geometry,
                                  std::int64_t firstPartitionOffset);

} // namespace cli
