#pragma once
// The device tree and the registry-style values, read from the device model.

#include "platform/device_tree.h"
#include "platform/linux/backend.h"
#include "platform/registry.h"

namespace linuxbackend {

class LinuxDeviceTree final : public platform::DeviceTree {
public:
    explicit LinuxDeviceTree(Backend& backend) : backend_(backend) {}

    std::optional<std::vector<platform::DiskInterface>> DiskInterfaces() override;
    platform::DevNode Root() override;
    platform::DevNode Parent(platform::DevNode node) override;
    platform::DevNode FirstChild(platform::DevNode node) override;
    platform::DevNode NextSibling(platform::DevNode node) override;
    std::optional<platform::PropertyValue> Property(platform::DevNode node,
                                                    platform::DevProperty property) override;
    std::optional<std::string> InstanceId(platform::DevNode node) override;
    std::vector<platform::DevNode> UsbClassDevices() override;
    // Safe removal: refused while a file system of the device is mounted;
    // otherwise its disks are flushed and the kernel removes the device.
    bool RemoveDevice(platform::DevNode node) override;

private:
    // The node in the current picture (rebuilt once when it is not there).
    std::pair<std::shared_ptr<const DeviceSnapshot>, const DeviceNode*>
    Lookup(platform::DevNode node);

    Backend& backend_;
};

// Registry values: "SYSTEM\CurrentControlSet\Services\Disk\Enum" holds
// "Count" (the highest physical drive number + 1) and, under the decimal
// drive number, each present disk's instance ID, so that a value's position
// is its physical drive number; "SYSTEM\CurrentControlSet\Enum\<instance>"
// holds "ParentIdPrefix" for USB devices without a serial number only.
class LinuxRegistry final : public platform::Registry {
public:
    explicit LinuxRegistry(Backend& backend) : backend_(backend) {}
    std::optional<platform::PropertyValue> ReadValue(std::string_view key,
                                                     std::string_view valueName) override;

private:
    Backend& backend_;
};

} // namespace linuxbackend
