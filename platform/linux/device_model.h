#pragma once
// The device tree and USB topology as the engines expect to see them, built
// from sysfs and the block model.
//
// Nodes: a synthetic root, PCI root buses, PCI devices, non-PCI USB host
// controllers, USB root hubs (the root hubs of one controller merged into one,
// its USB 2 ports first), USB devices and disks; sysfs directories in between
// (interfaces, SCSI hosts and targets, ATA ports) are skipped, so a USB disk's
// parent is its USB device, as in the system the engines were written for.
// Every node carries the names the engines read: instance ID, service,
// hardware IDs, driver key, device object name, and for USB devices without a
// serial number a "ParentIdPrefix". Node numbers, driver keys and device
// object names are given on first sight and kept for the life of the process,
// so they stay stable while the device is present.

#include "platform/device_tree.h"
#include "platform/linux/block_model.h"
#include "platform/linux/sys_root.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace linuxbackend {

inline constexpr const char* kDiskInterfaceGuid = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
inline constexpr const char* kHostControllerGuid = "{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
inline constexpr const char* kHubInterfaceGuid = "{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
inline constexpr const char* kUsbClassGuid = "{36fc9e60-c465-11cf-8056-444553540000}";
inline constexpr const char* kDiskClassGuid = "{4d36e967-e325-11ce-bfc1-08002be10318}";
inline constexpr const char* kSystemClassGuid = "{4d36e97d-e325-11ce-bfc1-08002be10318}";
inline constexpr const char* kHdcClassGuid = "{4d36e96a-e325-11ce-bfc1-08002be10318}";
inline constexpr const char* kScsiAdapterClassGuid = "{4d36e97b-e325-11ce-bfc1-08002be10318}";

enum class NodeKind { Root, PciRoot, Pci, Controller, RootHub, UsbDevice, Disk };

struct DeviceNode {
    platform::DevNode id = platform::kNoDevNode;
    NodeKind kind = NodeKind::Root;
    std::string sysPath; // canonical logical sysfs path ("" for the root)
    platform::DevNode parent = platform::kNoDevNode;
    std::vector<platform::DevNode> children;

    std::string instanceId;
    std::optional<std::string> service;
    std::vector<std::string> hardwareIds;
    std::string driverKey; // empty: none
    std::string deviceObjectName;
    std::optional<std::string> parentIdPrefix;
    bool usbClass = false; // member of the USB setup class

    // USB devices and root hubs.
    std::string hubName;        // hubs only: the name "\\.\" + name opens
    bool superSpeedHub = false; // hub descriptor type 0x2A instead of 0x29
    std::string usbDevicePath;  // the sysfs usb_device holding descriptors (root hubs: primary)
    // Disks.
    std::string diskName;      // kernel name, e.g. "sdb"
    std::string interfacePath; // disk interface path
};

// One port of a (possibly merged) hub: the Linux hub device and its port.
struct PortRef {
    std::string hubPath;    // canonical sysfs path of the Linux hub device
    std::uint32_t port = 0; // 1-based port of that Linux hub
};

struct HubInfo {
    platform::DevNode node = platform::kNoDevNode;
    std::string name;
    std::vector<PortRef> ports; // index 0 = port 1
};

struct ControllerInfo {
    platform::DevNode node = platform::kNoDevNode;
    std::string interfacePath; // "\\?\pci#ven_…#{3abf6f2d-…}"
    std::string rootHubName;   // "" when the controller has no root hub
};

struct DeviceSnapshot {
    std::map<platform::DevNode, DeviceNode> nodes;
    platform::DevNode root = platform::kNoDevNode;
    std::vector<ControllerInfo> controllers; // "\\.\HCD<n>" is controllers[n]
    std::vector<HubInfo> hubs;
    std::vector<platform::DiskInterface> diskInterfaces; // physical drive order
    std::shared_ptr<const BlockSnapshot> block;

    const DeviceNode* Find(platform::DevNode id) const;
    const DeviceNode* FindByPath(const std::string& sysPath) const;
    const DeviceNode* FindByInstanceId(std::string_view instanceId) const; // no case
    const HubInfo* HubByName(std::string_view name) const;                 // no case
    // The node of the USB device plugged into a port, or null.
    const DeviceNode* DeviceAtPort(const PortRef& port) const;
};

class DeviceModel {
public:
    explicit DeviceModel(const SysRoot& root);
    std::shared_ptr<const DeviceSnapshot> Build(std::shared_ptr<const BlockSnapshot> block);

    // The sysfs name of the child of a Linux hub on a port ("1-2", "1-2.3").
    static std::string ChildName(const std::string& hubPath, std::uint32_t port);

private:
    platform::DevNode IdFor(const std::string& key);
    std::string DriverKeyFor(const std::string& key, const std::string& classGuid);
    std::string ObjectNameFor(const std::string& key, const std::string& prefix);

    const SysRoot& root_;
    std::mutex mutex_;
    std::map<std::string, platform::DevNode> ids_;
    platform::DevNode nextId_ = 1;
    std::map<std::string, std::string> driverKeys_;
    std::map<std::string, int> classCounters_;
    std::map<std::string, std::string> objectNames_;
    std::map<std::string, int> objectCounters_;
};

} // namespace linuxbackend
