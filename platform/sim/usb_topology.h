#pragma once
// The bench's USB topology and device tree, laid out once when the machine is
// built: controllers, hubs and their ports, the USB devices with their names
// (driver keys, instance IDs, ParentIdPrefix values), every node of the device
// tree with its properties, and each disk's node, interface path and instance
// ID. Everything here is fixed for the machine's life; what is present at a
// given moment is asked of the machine (Machine::IsPresent, FindDisk).

#include "platform/device_tree.h"
#include "platform/sim/bench.h"
#include "platform/usb_host.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::usb {

inline constexpr std::string_view kDiskInterfaceGuid = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
inline constexpr std::string_view kHostControllerGuid = "{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";

// A USB device: one on a port, or the device of an external hub.
struct DeviceEntry {
    const UsbDeviceDesc* desc = nullptr; // null for a hub the bench gives no device
    const UsbHubDesc* hub = nullptr;     // the hub this device is, if any
    std::string driverKey;
    std::string instanceId;
    std::optional<std::string> parentIdPrefix;
    std::uint16_t address = 0;
    platform::DevNode node = platform::kNoDevNode;
};

struct PortEntry {
    platform::UsbConnectionStatus status = platform::UsbConnectionStatus::NoDeviceConnected;
    int device = -1; // index into Topology::devices
    int hub = -1;    // index into Topology::hubs (a hub plugged into the port)
};

struct HubEntry {
    const UsbHubDesc* desc = nullptr;
    int controller = -1;
    int device = -1; // its own device (external hubs)
    std::vector<PortEntry> ports;
};

struct ControllerEntry {
    const UsbControllerDesc* desc = nullptr;
    std::optional<std::string> driverKey; // empty text: the driver gives none
    std::string interfacePath;            // "\\?\pci#ven_…#{3abf6f2d-…}"
    int rootHub = -1;
};

// One node of the device tree (DevNode = index + 1).
struct TreeNode {
    platform::DevNode parent = platform::kNoDevNode;
    std::vector<platform::DevNode> children;
    std::string instanceId;
    std::string service;
    std::vector<std::string> hardwareIds;
    std::string driverKey;
    std::string objectName;
    bool usbClass = false;
    std::string presenceId; // the USB device or disk id the node needs present
    bool presenceIsDisk = false;
    std::string removableDevice; // the USB device id RemoveDevice unplugs
};

struct DiskEntry {
    const DiskDesc* desc = nullptr;
    platform::DevNode node = platform::kNoDevNode;
    std::string instanceId;    // "USBSTOR\Disk&Ven_…\…&0" or "SCSI\Disk&Ven_ATA&Prod_…\…"
    std::string interfacePath; // "\\?\usbstor#disk&ven_…#{53f56307-…}"
};

struct Topology {
    std::vector<ControllerEntry> controllers;
    std::vector<HubEntry> hubs;
    std::vector<DeviceEntry> devices;
    std::vector<TreeNode> nodes;  // nodes[0] is the root
    std::vector<DiskEntry> disks; // in bench (physical-drive) order

    const TreeNode* Node(platform::DevNode node) const {
        return node >= 1 && node <= nodes.size() ? &nodes[node - 1] : nullptr;
    }
    const DeviceEntry* DeviceById(const std::string& id) const;
};

Topology BuildTopology(const Bench& bench);

// A text as it appears in a device identifier: trailing spaces dropped (the
// padding of INQUIRY fields; serial numbers keep theirs), and spaces, control
// characters, non-ASCII bytes and the identifier's own separators ("\", "#",
// "&", ",", "/") replaced by "_".
std::string IdentifierText(std::string_view text, bool trimTrailing = true);
std::string AsciiLower(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);

} // namespace sim::usb
