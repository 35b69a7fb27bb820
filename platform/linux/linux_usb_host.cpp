/*
 * Answers questions about USB controllers, hubs and ports from the backend's device snapshot and
 * from sysfs, and sends a request to the device only for descriptors it cannot take from the
 * kernel's cache. A handle is first checked for its kind and then looked up again in the current
 * snapshot, so a device that has gone gives ENODEV. The calls about a port share Port for these
 * steps. DescriptorRequest unpacks the caller's block, lets Descriptor choose the source, and
 * copies the reply in behind the header.
 */
#include "platform/linux/linux_usb_host.h"

#include "platform/linux/text_util.h"
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace linuxbackend {

namespace {

// Reads the low byte first: 0x34 0x12 gives 0x1234. There is no bounds check, so the caller must
// make sure that at + 1 lies inside the span.
std::uint16_t Le16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Turns the sysfs speed in Mbit/s into a code: "1.5" gives 0, "12" gives 1, "480" gives 2, and
// "5000" or more gives 3. Text that is not a number reads as 0 and so ends up as low speed.
std::uint8_t SpeedOf(const std::string& text) {
    const double megabits = std::atof(text.c_str());
    if (megabits >= 5000) {
        return 3;
    }
    if (megabits >= 480) {
        return 2;
    }
    if (megabits >= 12) {
        return 1;
    }
    return 0;
}

// Builds a USB string descriptor: total length, type 3, then UTF-16 with the low byte first. "AB"
// becomes 6, 3, 0x41, 0, 0x42, 0. The length has to fit one byte, so text is cut at 126 units,
// which makes 254 bytes; one more would need 256.
std::vector<std::uint8_t> StringDescriptor(const std::u16string& text) {
    const std::size_t characters = std::min<std::size_t>(text.size(), 126);
    std::vector<std::uint8_t> out(2 + 2 * characters);
    out[0] = static_cast<std::uint8_t>(out.size());
    out[1] = 3;
    for (std::size_t i = 0; i < characters; ++i) {
        out[2 + 2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
        out[3 + 2 * i] = static_cast<std::uint8_t>(text[i] >> 8);
    }
    return out;
}

} // namespace

// Returns the bytes the device really sent, which may be fewer than asked for. *error is written
// on success too, as 0, so the pointer must be valid. The node is opened for writing because usbfs
// demands that for control transfers, even for those that only read.
std::optional<std::vector<std::uint8_t>> UsbfsGetDescriptor(const std::string& deviceNode,
                                                            std::uint16_t value,
                                                            std::uint16_t index,
                                                            std::uint16_t length, int* error) {
    const int fd = ::open(deviceNode.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return std::nullopt;
    }
    std::vector<std::uint8_t> data(length);
    usbdevfs_ctrltransfer transfer{};
    transfer.bRequestType = 0x80; // device to host, standard, device
    transfer.bRequest = 6;        // GET_DESCRIPTOR
    transfer.wValue = value;
    transfer.wIndex = index;
    transfer.wLength = length;
    // In milliseconds, and for each attempt; it keeps a device that does not answer from blocking
    // the caller for good.
    transfer.timeout = 1000;
    transfer.data = data.data();
    int got = -1;
    // Only a transfer interrupted by a signal is repeated. errno is copied out right after the
    // loop, before close can change it.
    do {
        got = ::ioctl(fd, USBDEVFS_CONTROL, &transfer);
    } while (got < 0 && errno == EINTR);
    *error = got < 0 ? errno : 0;
    ::close(fd);
    if (got < 0) {
        return std::nullopt;
    }
    data.resize(static_cast<std::size_t>(std::min<int>(got, length)));
    return data;
}

// Accepts a longer buffer and reads just the first 18 bytes, so the whole sysfs descriptor cache
// can be passed in, as it begins with the device descriptor. A short buffer, a length byte under
// 18 or a type other than 1 gives nullopt.
std::optional<platform::UsbDeviceDescriptor>
ParseDeviceDescriptor(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 18 || bytes[0] < 18 || bytes[1] != 1) {
        return std::nullopt;
    }
    platform::UsbDeviceDescriptor d;
    d.bLength = bytes[0];
    d.bDescriptorType = bytes[1];
    d.bcdUSB = Le16(bytes, 2);
    d.bDeviceClass = bytes[4];
    d.bDeviceSubClass = bytes[5];
    d.bDeviceProtocol = bytes[6];
    d.bMaxPacketSize0 = bytes[7];
    d.idVendor = Le16(bytes, 8);
    d.idProduct = Le16(bytes, 10);
    d.bcdDevice = Le16(bytes, 12);
    d.iManufacturer = bytes[14];
    d.iProduct = bytes[15];
    d.iSerialNumber = bytes[16];
    d.bNumConfigurations = bytes[17];
    return d;
}

// Walks the cache, where the configurations follow the device descriptor one after another, each
// as long as its own total length says. With an 18-byte device descriptor and a first
// configuration of 32 bytes, index 1 starts at 50. The index is the position in that order, not
// the configuration's value.
std::optional<std::vector<std::uint8_t>> ConfigurationFromCache(std::span<const std::uint8_t> cache,
                                                                std::uint8_t index) {
    if (cache.size() < 18) {
        return std::nullopt;
    }
    std::size_t at = cache[0] >= 18 ? cache[0] : 18;
    for (std::uint8_t k = 0; at + 9 <= cache.size(); ++k) {
        // The walk relies on each total length pointing at the next configuration. If no
        // configuration header is found here the chain is lost, and the search ends instead of
        // returning unrelated bytes.
        if (cache[at + 1] != 2 || cache[at] < 9) {
            return std::nullopt;
        }
        const std::size_t total = Le16(cache, at + 2);
        // A total shorter than the header itself cannot be right, and a total of 0 would keep the
        // walk on the same spot.
        if (total < 9) {
            return std::nullopt;
        }
        // A configuration that the cache holds only in part is returned short: at offset 50 with a
        // total of 40 in a cache of 80 bytes, 30 bytes remain.
        const std::size_t available = std::min(total, cache.size() - at);
        if (k == index) {
            return std::vector<std::uint8_t>(cache.begin() + static_cast<std::ptrdiff_t>(at),
                                             cache.begin() +
                                                 static_cast<std::ptrdiff_t>(at + available));
        }
        at += available;
        // k has 8 bits and would wrap to 0 after 255, so a later configuration could be taken for
        // one of the first.
        if (k == 255) {
            break;
        }
    }
    return std::nullopt;
}

std::vector<std::string> LinuxUsbHost::HostControllerPaths() {
    std::vector<std::string> paths;
    for (const ControllerInfo& controller : backend_.Devices(true)->controllers) {
        paths.push_back(controller.interfacePath);
    }
    return paths;
}

// The handle stores which node it was opened for, and the key is read from the current snapshot.
// ENODEV covers both a controller that has gone and one without a driver key; a handle of another
// kind gives EBADF.
std::optional<std::string> LinuxUsbHost::ControllerDriverKey(platform::Handle controller) {
    auto object = backend_.handles().Get(controller);
    if (!object || object->kind != HandleKind::Controller) {
        Fail(EBADF);
        return std::nullopt;
    }
    const auto snapshot = backend_.Devices(false);
    const DeviceNode* node = snapshot->Find(object->controllerNode);
    if (node == nullptr || node->driverKey.empty()) {
        Fail(ENODEV);
        return std::nullopt;
    }
    return node->driverKey;
}

// The hub name is kept with the controller list and not with the device node, hence the search for
// the entry with the handle's node. An entry with an empty name counts as not found.
std::optional<std::string> LinuxUsbHost::RootHubName(platform::Handle controller) {
    auto object = backend_.handles().Get(controller);
    if (!object || object->kind != HandleKind::Controller) {
        Fail(EBADF);
        return std::nullopt;
    }
    const auto snapshot = backend_.Devices(false);
    for (const ControllerInfo& info : snapshot->controllers) {
        if (info.node == object->controllerNode && !info.rootHubName.empty()) {
            return info.rootHubName;
        }
    }
    Fail(ENODEV);
    return std::nullopt;
}

// Common first step of the port calls. An empty port is not an error: the view comes back with a
// null device, which each caller has to check.
std::optional<LinuxUsbHost::PortView> LinuxUsbHost::Port(platform::Handle hub, std::uint32_t port) {
    auto object = backend_.handles().Get(hub);
    if (!object || object->kind != HandleKind::Hub) {
        Fail(EBADF);
        return std::nullopt;
    }
    auto snapshot = backend_.Devices(false);
    const HubInfo* info = snapshot->HubByName(object->hubName);
    if (info == nullptr) {
        Fail(ENODEV);
        return std::nullopt;
    }
    // Ports count from 1. The test for 0 has to come before the subtraction below, which would
    // wrap.
    if (port == 0 || port > info->ports.size()) {
        Fail(EINVAL);
        return std::nullopt;
    }
    PortView view;
    view.port = info->ports[port - 1];
    view.device = snapshot->DeviceAtPort(view.port);
    // The view takes the snapshot along because its device pointer leads into it; without that the
    // device could vanish while the caller reads it. The move comes last, since the lines above
    // still use the snapshot.
    view.snapshot = std::move(snapshot);
    return view;
}

std::optional<platform::UsbHubInformation> LinuxUsbHost::HubInformation(platform::Handle hub) {
    auto object = backend_.handles().Get(hub);
    if (!object || object->kind != HandleKind::Hub) {
        Fail(EBADF);
        return std::nullopt;
    }
    const auto snapshot = backend_.Devices(false);
    const HubInfo* info = snapshot->HubByName(object->hubName);
    const DeviceNode* node = info ? snapshot->Find(info->node) : nullptr;
    // One test covers both a hub that is not in the snapshot and a hub whose node is missing, as
    // node is null in either case.
    if (node == nullptr) {
        Fail(ENODEV);
        return std::nullopt;
    }
    platform::UsbHubInformation out;
    // The port count is a single byte in the descriptor, so it is capped at 255.
    const auto ports = static_cast<std::uint8_t>(std::min<std::size_t>(info->ports.size(), 255));
    out.numberOfPorts = ports;
    // The kernel keeps the hub descriptor to itself; this one carries the
    // port count the kernel found and nothing else of the hub's own.
    if (node->superSpeedHub) {
        // The SuperSpeed form has a fixed length of 12 bytes and type 0x2A; apart from the port
        // count its fields stay 0.
        out.hubDescriptor = {12, 0x2A, ports, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    } else {
        // Each of the two port masks has one bit per port plus the reserved bit 0, rounded up to
        // whole bytes. Four ports need 1 byte and make a descriptor of 9; eight ports need 2 and
        // make 11.
        const std::size_t maskBytes = (ports + 1u + 7u) / 8u;
        out.hubDescriptor.assign(7 + 2 * maskBytes, 0);
        out.hubDescriptor[0] = static_cast<std::uint8_t>(out.hubDescriptor.size());
        out.hubDescriptor[1] = 0x29;
        out.hubDescriptor[2] = ports;
        // The first mask, for removable devices, stays 0. The second, for port power control, is
        // filled with ones, as USB 2.0 asks for.
        std::fill(out.hubDescriptor.begin() + static_cast<std::ptrdiff_t>(7 + maskBytes),
                  out.hubDescriptor.end(), 0xFF);
    }
    const auto attributes = backend_.root().ReadHexNumber(node->usbDevicePath + "/bmAttributes");
    // Bit 6 means self-powered, so 0x80 gives bus-powered and 0xE0 does not. An attribute that
    // cannot be read counts as not bus-powered.
    out.busPowered = attributes && (*attributes & 0x40) == 0;
    return out;
}

// An empty port is a successful answer with the status NoDeviceConnected; nullopt is left for a
// bad handle, hub or port number. For a connected device, a sysfs value that is missing becomes 0
// and does not fail the call.
std::optional<platform::UsbConnectionInfoEx> LinuxUsbHost::ConnectionInfoEx(platform::Handle hub,
                                                                            std::uint32_t port) {
    const auto view = Port(hub, port);
    if (!view) {
        return std::nullopt;
    }
    platform::UsbConnectionInfoEx info;
    info.connectionIndex = port;
    if (view->device == nullptr) {
        info.connectionStatus = platform::UsbConnectionStatus::NoDeviceConnected;
        return info;
    }
    const SysRoot& root = backend_.root();
    const std::string& path = view->device->usbDevicePath;
    const auto cache = root.ReadBinary(path + "/descriptors").value_or(std::vector<std::uint8_t>{});
    if (auto descriptor = ParseDeviceDescriptor(cache)) {
        info.deviceDescriptor = *descriptor;
    } else {
        // Without a usable descriptor cache the fields are put together from single attributes.
        // The USB version and the string indexes are not among them and keep their defaults.
        platform::UsbDeviceDescriptor& d = info.deviceDescriptor;
        d.idVendor = static_cast<std::uint16_t>(root.ReadHexNumber(path + "/idVendor").value_or(0));
        d.idProduct =
            static_cast<std::uint16_t>(root.ReadHexNumber(path + "/idProduct").value_or(0));
        d.bcdDevice =
            static_cast<std::uint16_t>(root.ReadHexNumber(path + "/bcdDevice").value_or(0));
        d.bDeviceClass =
            static_cast<std::uint8_t>(root.ReadHexNumber(path + "/bDeviceClass").value_or(0));
        d.bDeviceSubClass =
            static_cast<std::uint8_t>(root.ReadHexNumber(path + "/bDeviceSubClass").value_or(0));
        d.bDeviceProtocol =
            static_cast<std::uint8_t>(root.ReadHexNumber(path + "/bDeviceProtocol").value_or(0));
        // This attribute and the next are decimal in sysfs, unlike the hex ones above. "64" means
        // 64 bytes; read as hex it would be 100.
        d.bMaxPacketSize0 =
            static_cast<std::uint8_t>(root.ReadNumber(path + "/bMaxPacketSize0").value_or(0));
        d.bNumConfigurations =
            static_cast<std::uint8_t>(root.ReadNumber(path + "/bNumConfigurations").value_or(0));
    }
    info.currentConfigurationValue =
        static_cast<std::uint8_t>(root.ReadNumber(path + "/bConfigurationValue").value_or(0));
    info.speed = SpeedOf(root.ReadText(path + "/speed").value_or("0"));
    info.deviceIsHub = info.deviceDescriptor.bDeviceClass == 0x09;
    info.deviceAddress = static_cast<std::uint16_t>(root.ReadNumber(path + "/devnum").value_or(0));
    const std::string base = BaseName(path);
    for (const std::string& child : root.List(path)) {
        // Interface folders are named after the device plus a colon, such as "1-2:1.0" inside
        // "1-2". The colon keeps out devices behind a hub, such as "1-2.3".
        if (child.rfind(base + ":", 0) != 0) {
            continue;
        }
        for (const std::string& endpoint : root.List(path + "/" + child)) {
            // Endpoints appear as folders like "ep_81". After 30 pipes the rest are left out. The
            // control endpoint is not listed, because its folder lies beside the interfaces and
            // not inside one.
            if (endpoint.rfind("ep_", 0) != 0 || info.pipes.size() >= 30) {
                continue;
            }
            const std::string dir = path + "/" + child + "/" + endpoint;
            const auto address = root.ReadHexNumber(dir + "/bEndpointAddress");
            // An endpoint without an address cannot be told from the others, so it is skipped; the
            // remaining fields may fall back to 0.
            if (!address) {
                continue;
            }
            const std::uint32_t maxPacket = root.ReadHexNumber(dir + "/wMaxPacketSize").value_or(0);
            platform::UsbPipeInfo pipe;
            // Rebuilds the 7-byte endpoint descriptor (type 5) field by field from sysfs.
            pipe.endpointDescriptor[0] = 7;
            pipe.endpointDescriptor[1] = 5;
            pipe.endpointDescriptor[2] = static_cast<std::uint8_t>(*address);
            pipe.endpointDescriptor[3] =
                static_cast<std::uint8_t>(root.ReadHexNumber(dir + "/bmAttributes").value_or(0));
            // The packet size goes in low byte first: the hex text "0200", 512 bytes, becomes 0x00
            // 0x02.
            pipe.endpointDescriptor[4] = static_cast<std::uint8_t>(maxPacket & 0xFF);
            pipe.endpointDescriptor[5] = static_cast<std::uint8_t>(maxPacket >> 8);
            pipe.endpointDescriptor[6] =
                static_cast<std::uint8_t>(root.ReadHexNumber(dir + "/bInterval").value_or(0));
            info.pipes.push_back(pipe);
        }
    }
    info.numberOfOpenPipes = static_cast<std::uint32_t>(info.pipes.size());
    info.connectionStatus = platform::UsbConnectionStatus::DeviceConnected;
    return info;
}

// Made from ConnectionInfoEx, so both calls describe a port alike; only the speed shrinks to a
// low-speed flag.
std::optional<platform::UsbConnectionInfo> LinuxUsbHost::ConnectionInfo(platform::Handle hub,
                                                                        std::uint32_t port) {
    const auto ex = ConnectionInfoEx(hub, port);
    if (!ex) {
        return std::nullopt;
    }
    platform::UsbConnectionInfo info;
    info.connectionIndex = ex->connectionIndex;
    info.deviceDescriptor = ex->deviceDescriptor;
    info.currentConfigurationValue = ex->currentConfigurationValue;
    // The status is tested as well because no speed is read for an empty port, which must not be
    // reported as a low-speed device.
    info.lowSpeed =
        ex->connectionStatus != platform::UsbConnectionStatus::NoDeviceConnected && ex->speed == 0;
    info.deviceIsHub = ex->deviceIsHub;
    info.deviceAddress = ex->deviceAddress;
    info.numberOfOpenPipes = ex->numberOfOpenPipes;
    info.connectionStatus = ex->connectionStatus;
    info.pipes = ex->pipes;
    return info;
}

// An empty port and a device without a driver key both give ENODEV; a failure inside Port keeps
// the code set there.
std::optional<std::string> LinuxUsbHost::ConnectionDriverKey(platform::Handle hub,
                                                             std::uint32_t port) {
    const auto view = Port(hub, port);
    if (!view) {
        return std::nullopt;
    }
    if (view->device == nullptr || view->device->driverKey.empty()) {
        Fail(ENODEV);
        return std::nullopt;
    }
    return view->device->driverKey;
}

// Also the way to find out whether a port leads to another hub: a device that has no hub name
// gives ENODEV, just like an empty port.
std::optional<std::string> LinuxUsbHost::ConnectionHubName(platform::Handle hub,
                                                           std::uint32_t port) {
    const auto view = Port(hub, port);
    if (!view) {
        return std::nullopt;
    }
    if (view->device == nullptr || view->device->hubName.empty()) {
        Fail(ENODEV);
        return std::nullopt;
    }
    return view->device->hubName;
}

// Tries the sources in order: the kernel's cache for device and configuration descriptors, then
// the device itself, then the strings in sysfs. The reply may be longer than `length`, as the
// cached ones are not cut, so the caller has to limit what it copies.
std::optional<std::vector<std::uint8_t>> LinuxUsbHost::Descriptor(const DeviceNode& device,
                                                                  std::uint16_t value,
                                                                  std::uint16_t index,
                                                                  std::uint16_t length) {
    const SysRoot& root = backend_.root();
    // The request packs type and number into one value: 0x0302 asks for type 3, a string, number
    // 2.
    const std::uint8_t type = static_cast<std::uint8_t>(value >> 8);
    const std::uint8_t number = static_cast<std::uint8_t>(value & 0xFF);
    const auto cache = root.ReadBinary(device.usbDevicePath + "/descriptors")
                           .value_or(std::vector<std::uint8_t>{});
    if (type == 1 && number == 0 && cache.size() >= 18) {
        return std::vector<std::uint8_t>(cache.begin(), cache.begin() + 18);
    }
    // Configurations come from the cache alone and the device is never asked. An index that is not
    // there gives EPIPE, the code Linux uses when a device stalls a request.
    if (type == 2) {
        auto configuration = ConfigurationFromCache(cache, number);
        if (!configuration) {
            Fail(EPIPE);
        }
        return configuration;
    }
    const auto bus = root.ReadNumber(device.usbDevicePath + "/busnum");
    const auto address = root.ReadNumber(device.usbDevicePath + "/devnum");
    // Stays ENODEV when the bus or device number cannot be read and so nothing is sent.
    int error = ENODEV;
    // usbfs names have three digits each, so larger numbers are refused. Bus 3 and device 12 give
    // "/dev/bus/usb/003/012", which fits the buffer easily.
    if (bus && address && *bus < 1000 && *address < 1000) {
        char node[32];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", static_cast<unsigned>(*bus),
                      static_cast<unsigned>(*address));
        if (auto reply = sender_(backend_.DevicePath(node), value, index, length, &error)) {
            return reply;
        }
    }
    // Where usbfs cannot be used at all, the strings the kernel read (in the
    // device's first language) stand in for the string descriptors.
    const bool noUsbfs = error == ENOENT || error == EACCES || error == EPERM || error == ENOTTY;
    const auto descriptor = ParseDeviceDescriptor(cache);
    if (type == 3 && noUsbfs && descriptor) {
        // String 0 is the list of languages; this one names a single language, 0x0409 (US
        // English), low byte first.
        if (number == 0) {
            return std::vector<std::uint8_t>{4, 3, 0x09, 0x04};
        }
        // The number is not 0 at this point, so an index of 0, which means the device has no such
        // string, cannot match. If two strings share an index, the first in this order is used.
        const char* attribute = number == descriptor->iManufacturer   ? "manufacturer"
                                : number == descriptor->iProduct      ? "product"
                                : number == descriptor->iSerialNumber ? "serial"
                                                                      : nullptr;
        if (attribute != nullptr) {
            if (auto text = root.ReadRaw(device.usbDevicePath + "/" + attribute, 1024)) {
                return StringDescriptor(Utf8ToUtf16(*text));
            }
        }
    }
    Fail(error);
    return std::nullopt;
}

// Works in place on one block: the port in bytes 0 to 3, the value at 6, the index at 8, the
// wanted length at 10, low byte first, and the reply from byte 12 on. The result counts the 12
// header bytes too. Bytes 4 and 5 are not looked at.
std::optional<std::size_t> LinuxUsbHost::DescriptorRequest(platform::Handle hub,
                                                           std::span<std::uint8_t> block) {
    if (block.size() < 12) {
        Fail(EINVAL);
        return std::nullopt;
    }
    const std::uint32_t port =
        static_cast<std::uint32_t>(block[0]) | (static_cast<std::uint32_t>(block[1]) << 8) |
        (static_cast<std::uint32_t>(block[2]) << 16) | (static_cast<std::uint32_t>(block[3]) << 24);
    const std::uint16_t value = Le16(block, 6);
    const std::uint16_t index = Le16(block, 8);
    const std::uint16_t wanted = Le16(block, 10);
    const auto view = Port(hub, port);
    if (!view) {
        return std::nullopt;
    }
    if (view->device == nullptr) {
        Fail(ENODEV);
        return std::nullopt;
    }
    // The reply is limited to the room behind the header: 255 bytes wanted in a block of 32 leave
    // 20. The size check at the top keeps this subtraction from wrapping.
    const auto length =
        static_cast<std::uint16_t>(std::min<std::size_t>(wanted, block.size() - 12));
    const auto reply = Descriptor(*view->device, value, index, length);
    if (!reply) {
        return std::nullopt;
    }
    // Needed because a cached descriptor ignores the wanted length: asked for 8 bytes, Descriptor
    // still returns 18, of which 8 are copied and 20 is the result.
    const std::size_t copied = std::min<std::size_t>(reply->size(), length);
    std::copy(reply->begin(), reply->begin() + static_cast<std::ptrdiff_t>(copied),
              block.begin() + 12);
    return 12 + copied;
}

} // namespace linuxbackend
