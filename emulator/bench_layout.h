#pragma once
// Where the bench's USB devices sit on QEMU's buses: one xHCI per bench
// controller, QEMU's own usb-hub where the bench has an external hub, and
// one usb-redir (a socket of the emulator) per mass-storage device. Bench
// port i (from 0) is QEMU port i+1; a device behind a hub gets the dotted
// path "<hub port>.<port>".

#include "platform/sim/bench.h"

#include <filesystem>
#include <string>
#include <vector>

namespace emu {

struct PlacedDevice {
    const sim::UsbDeviceDesc* desc = nullptr;
    int controller = 0;
    std::string port; // "2" or "1.3"
};

struct PlacedHub {
    int controller = 0;
    std::string port;
    int ports = 0;
};

struct BenchLayout {
    int controllers = 0;
    std::vector<int> rootPorts; // per controller
    std::vector<PlacedHub> hubs;
    std::vector<PlacedDevice> devices; // the devices the emulator serves
    std::vector<std::string> skipped;  // ids of devices it does not serve, and why
};

BenchLayout LayoutOf(const sim::Bench& bench);

// The socket of a device: <folder>/<device id>.sock.
std::filesystem::path SocketOf(const std::filesystem::path& folder, const std::string& id);

// QEMU arguments, one per element: controllers, hubs, chardevs and usb-redir devices.
std::vector<std::string> QemuArguments(const BenchLayout& layout,
                                       const std::filesystem::path& socketFolder);

// The guest kernel's arguments the bench asks for: the usb-storage quirk
// "t" (NO_ATA_1X: the kernel refuses ATA PASS-THROUGH) of each served device
// whose bridge has noAtaPassThrough, as one "usb-storage.quirks=VID:PID:t,…";
// empty when none has.
std::vector<std::string> GuestKernelArguments(const BenchLayout& layout);

} // namespace emu
