#pragma once
// Device tree: the system's tree of device nodes, the disk-interface set and
// the USB-class devices. All calls are quick reads of the system's own tables
// (no device I/O) except RemoveDevice; any thread may call them.

#include "platform/types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A node of the device tree; 0 means none. Valid while the device is present.
using DevNode = std::uint64_t;
inline constexpr DevNode kNoDevNode = 0;

struct DiskInterface {
    std::string path; // "\\?\usbstor#disk&ven_…#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"
    DevNode node = kNoDevNode;
};

enum class DevProperty {
    Service,            // driver service name, e.g. "USBSTOR", "disk", "usbhub"
    HardwareId,         // list of hardware identifiers, first is the most specific
    Driver,             // driver key name, e.g. "{36fc9e60-…}\0005"
    DeviceObjectName,   // physical device object name, e.g. "\Device\USBPDO-3"
};

enum class ValueType { String, ExpandString, MultiString, Dword, Binary };

// A property or registry value as the system stores it. For MultiString the
// texts are in `texts` (and `text` holds the first); Dword values are in `dword`.
struct PropertyValue {
    ValueType type = ValueType::String;
    std::string text;
    std::vector<std::string> texts;
    std::uint32_t dword = 0;
};

class DeviceTree {
public:
    virtual ~DeviceTree() = default;

    // Present disk interfaces in the system's stable order; nullopt when the
    // set cannot be obtained.
    virtual std::optional<std::vector<DiskInterface>> DiskInterfaces() = 0;

    virtual DevNode Root() = 0;
    virtual DevNode Parent(DevNode node) = 0;
    virtual DevNode FirstChild(DevNode node) = 0;
    virtual DevNode NextSibling(DevNode node) = 0;

    virtual std::optional<PropertyValue> Property(DevNode node, DevProperty property) = 0;
    // Device instance ID, e.g. "USB\VID_1234&PID_5678\A1B2C3" or
    // "USBSTOR\DISK&VEN_…\A1B2C3&0".
    virtual std::optional<std::string> InstanceId(DevNode node) = 0;

    // Present devices of the USB setup class (hubs, controllers, USB devices).
    virtual std::vector<DevNode> UsbClassDevices() = 0;
    // Removes (safely ejects) a device; true on success.
    virtual bool RemoveDevice(DevNode node) = 0;
};

} // namespace platform
