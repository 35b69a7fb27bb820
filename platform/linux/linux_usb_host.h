#pragma once
// USB host controllers, hubs and ports from sysfs; descriptor requests
// answered from the kernel's cached descriptors (device and configuration)
// and by usbfs control transfers (string and other descriptors).

#include "platform/linux/backend.h"
#include "platform/usb_host.h"

#include <functional>

namespace linuxbackend {

// One GET_DESCRIPTOR to a USB device through usbfs: the bytes that came back,
// or nullopt with `error` set (ENOENT/EACCES/ENOTTY when usbfs cannot be used
// at all, EPIPE when the device stalled, ...).
using UsbControlSender = std::function<std::optional<std::vector<std::uint8_t>>(
    const std::string& deviceNode, std::uint16_t value, std::uint16_t index, std::uint16_t length,
    int* error)>;

// The usbfs sender used on a real machine.
std::optional<std::vector<std::uint8_t>> UsbfsGetDescriptor(const std::string& deviceNode,
                                                            std::uint16_t value,
                                                            std::uint16_t index,
                                                            std::uint16_t length, int* error);

class LinuxUsbHost final : public platform::UsbHost {
public:
    LinuxUsbHost(Backend& backend, UsbControlSender sender)
        : backend_(backend), sender_(std::move(sender)) {}

    std::vector<std::string> HostControllerPaths() override;
    std::optional<std::string> ControllerDriverKey(platform::Handle controller) override;
    std::optional<std::string> RootHubName(platform::Handle controller) override;
    std::optional<platform::UsbHubInformation> HubInformation(platform::Handle hub) override;
    std::optional<platform::UsbConnectionInfoEx> ConnectionInfoEx(platform::Handle hub,
                                                                  std::uint32_t port) override;
    std::optional<platform::UsbConnectionInfo> ConnectionInfo(platform::Handle hub,
                                                              std::uint32_t port) override;
    std::optional<std::string> ConnectionDriverKey(platform::Handle hub,
                                                   std::uint32_t port) override;
    std::optional<std::string> ConnectionHubName(platform::Handle hub, std::uint32_t port) override;
    std::optional<std::size_t> DescriptorRequest(platform::Handle hub,
                                                 std::span<std::uint8_t> block) override;

private:
    struct PortView {
        std::shared_ptr<const DeviceSnapshot> snapshot;
        PortRef port;
        const DeviceNode* device = nullptr; // null: nothing on the port
    };
    std::optional<PortView> Port(platform::Handle hub, std::uint32_t port);
    std::optional<std::vector<std::uint8_t>> Descriptor(const DeviceNode& device,
                                                        std::uint16_t value, std::uint16_t index,
                                                        std::uint16_t length);

    Backend& backend_;
    UsbControlSender sender_;
};

// Device descriptor from its 18 bytes (little-endian as on the bus).
std::optional<platform::UsbDeviceDescriptor>
ParseDeviceDescriptor(std::span<const std::uint8_t> bytes);
// The configuration descriptor `index` (with everything that follows it) in
// the kernel's `descriptors` file: the device descriptor, then each
// configuration, wTotalLength bytes each.
std::optional<std::vector<std::uint8_t>> ConfigurationFromCache(std::span<const std::uint8_t> cache,
                                                                std::uint8_t index);

} // namespace linuxbackend
