#pragma once
// USB host: controllers, hubs and ports, as the hub driver presents them.
// Controllers are opened with Storage::Open("\\.\HCD<n>") or by one of the
// interface paths below; hubs with Storage::Open("\\.\" + hub name). Every
// call may block briefly on the hub driver; any thread may call them.

#include "platform/types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

struct UsbDeviceDescriptor {
    std::uint8_t bLength = 18;
    std::uint8_t bDescriptorType = 1;
    std::uint16_t bcdUSB = 0;
    std::uint8_t bDeviceClass = 0;
    std::uint8_t bDeviceSubClass = 0;
    std::uint8_t bDeviceProtocol = 0;
    std::uint8_t bMaxPacketSize0 = 0;
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t iManufacturer = 0;
    std::uint8_t iProduct = 0;
    std::uint8_t iSerialNumber = 0;
    std::uint8_t bNumConfigurations = 0;
};

enum class UsbConnectionStatus : std::uint32_t {
    NoDeviceConnected = 0,
    DeviceConnected = 1,
    DeviceFailedEnumeration = 2,
    DeviceGeneralFailure = 3,
    DeviceCausedOvercurrent = 4,
    DeviceNotEnoughPower = 5,
    DeviceNotEnoughBandwidth = 6,
    DeviceHubNestedTooDeeply = 7,
    DeviceInLegacyHub = 8,
};

struct UsbPipeInfo {
    std::uint8_t endpointDescriptor[7] = {};
    std::uint32_t scheduleOffset = 0;
};

// Connection information of one hub port (the newer request). speed: 0 low,
// 1 full, 2 high, 3 super.
struct UsbConnectionInfoEx {
    std::uint32_t connectionIndex = 0;
    UsbDeviceDescriptor deviceDescriptor;
    std::uint8_t currentConfigurationValue = 0;
    std::uint8_t speed = 0;
    bool deviceIsHub = false;
    std::uint16_t deviceAddress = 0;
    std::uint32_t numberOfOpenPipes = 0;
    UsbConnectionStatus connectionStatus = UsbConnectionStatus::NoDeviceConnected;
    std::vector<UsbPipeInfo> pipes;
};

// The older request's reply: the same, with a low-speed flag instead of speed.
struct UsbConnectionInfo {
    std::uint32_t connectionIndex = 0;
    UsbDeviceDescriptor deviceDescriptor;
    std::uint8_t currentConfigurationValue = 0;
    bool lowSpeed = false;
    bool deviceIsHub = false;
    std::uint16_t deviceAddress = 0;
    std::uint32_t numberOfOpenPipes = 0;
    UsbConnectionStatus connectionStatus = UsbConnectionStatus::NoDeviceConnected;
    std::vector<UsbPipeInfo> pipes;
};

struct UsbHubInformation {
    std::uint8_t numberOfPorts = 0;      // bNumberOfPorts of the hub descriptor
    std::vector<std::uint8_t> hubDescriptor; // the hub descriptor as the hub sent it
    bool busPowered = false;
};

class UsbHost {
public:
    virtual ~UsbHost() = default;

    // Interface paths of the present USB host controllers, in a stable order.
    virtual std::vector<std::string> HostControllerPaths() = 0;

    // Names on a controller handle. nullopt when the driver gives none; a
    // name that comes back empty counts as none for the driver key.
    virtual std::optional<std::string> ControllerDriverKey(Handle controller) = 0;
    virtual std::optional<std::string> RootHubName(Handle controller) = 0;

    // On a hub handle.
    virtual std::optional<UsbHubInformation> HubInformation(Handle hub) = 0;
    virtual std::optional<UsbConnectionInfoEx> ConnectionInfoEx(Handle hub, std::uint32_t port) = 0;
    virtual std::optional<UsbConnectionInfo> ConnectionInfo(Handle hub, std::uint32_t port) = 0;
    virtual std::optional<std::string> ConnectionDriverKey(Handle hub, std::uint32_t port) = 0;
    // Name of the hub plugged into the port.
    virtual std::optional<std::string> ConnectionHubName(Handle hub, std::uint32_t port) = 0;

    // GET_DESCRIPTOR through the hub to the device on a port. `block` is a
    // 12-byte request header (ConnectionIndex u32 LE, bmRequest, bRequest,
    // wValue LE, wIndex LE, wLength LE) followed by the data area; the reply
    // overwrites the data area. Returns the number of bytes of the block that
    // came back (12 + descriptor bytes), or nullopt when the request failed.
    virtual std::optional<std::size_t> DescriptorRequest(Handle hub,
                                                          std::span<std::uint8_t> block) = 0;
};

} // namespace platform
