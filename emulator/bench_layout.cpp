/*
 * Turns a bench's tree of controllers, hubs and devices into flat lists, then words those lists as
 * QEMU and guest kernel arguments. LayoutOf walks each root hub depth first and sorts the devices
 * it finds into served and skipped; the two argument builders read nothing but its result. Served
 * devices are held as pointers into the bench, so the bench must outlive the layout.
 */
#include "emulator/bench_layout.h"

#include <algorithm>
#include <cstdio>

namespace emu {
namespace {

// Device ids become QEMU ids and socket names: letters, digits, '-' and '_'
// only, so that no id can add options to QEMU's command line.
bool UsableId(const std::string& id) {
    // The first character has to be a letter, as QEMU requires of its ids: "disk-1" passes,
    // "1disk" does not.
    if (id.empty() || id.size() > 64 ||
        !((id[0] >= 'A' && id[0] <= 'Z') || (id[0] >= 'a' && id[0] <= 'z'))) {
        return false;
    }
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// QEMU option values double their commas.
std::string QemuValue(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out.push_back(c);
        if (c == ',') {
            out.push_back(',');
        }
    }
    return out;
}

// Appends a hub before it descends into it, so QemuArguments names each usb-hub ahead of whatever
// is plugged into it. Ports count from 1 and empty ports keep their number: index 0 of a root hub
// gives "1", and index 2 of the hub sitting there gives "1.3".
void Walk(const sim::UsbHubDesc& hub, int controller, const std::string& prefix,
          BenchLayout& layout) {
    for (std::size_t i = 0; i < hub.ports.size(); ++i) {
        const sim::UsbPortDesc& port = hub.ports[i];
        const std::string path =
            prefix.empty() ? std::to_string(i + 1) : prefix + "." + std::to_string(i + 1);
        if (port.hub) {
            layout.hubs.push_back({controller, path, static_cast<int>(port.hub->ports.size())});
            Walk(*port.hub, controller, path, layout);
            continue;
        }
        if (!port.device) {
            continue;
        }
        const sim::UsbDeviceDesc& d = *port.device;
        // The first test that fails gives the one reason reported, so a device with both a bad id
        // and no disk is listed for its id.
        if (!UsableId(d.id)) {
            layout.skipped.push_back(d.id + " (an id QEMU cannot take: letters, digits, - and _)");
        } else if (!d.disk) {
            layout.skipped.push_back(d.id + " (no disk)");
        } else if (d.transport == "uas" && d.speed < 3) {
            layout.skipped.push_back(d.id + " (UAS needs SuperSpeed: speed 3)");
        } else {
            layout.devices.push_back({&d, controller, path});
        }
    }
}

} // namespace

BenchLayout LayoutOf(const sim::Bench& bench) {
    BenchLayout layout;
    for (const sim::UsbControllerDesc& c : bench.controllers) {
        // A controller without a root hub still takes an index and a rootPorts entry of 0, so xhci
        // numbers match positions in the bench.
        const int index = layout.controllers++;
        layout.rootPorts.push_back(c.rootHub ? static_cast<int>(c.rootHub->ports.size()) : 0);
        if (c.rootHub) {
            Walk(*c.rootHub, index, "", layout);
        }
    }
    return layout;
}

std::filesystem::path SocketOf(const std::filesystem::path& folder, const std::string& id) {
    return folder / (id + ".sock");
}

std::vector<std::string> QemuArguments(const BenchLayout& layout,
                                       const std::filesystem::path& socketFolder) {
    std::vector<std::string> args;
    for (int c = 0; c < layout.controllers; ++c) {
        // USB 2 and USB 3 ports in pairs: a high-speed device on port n lands
        // on the USB 2 root hub, a SuperSpeed one on the USB 3 root hub. One
        // port more than the bench has, for a device the rig adds itself.
        const int ports = std::clamp(layout.rootPorts[static_cast<std::size_t>(c)] + 1, 1, 15);
        args.push_back("-device");
        args.push_back("qemu-xhci,id=xhci" + std::to_string(c) + ",p2=" + std::to_string(ports) +
                       ",p3=" + std::to_string(ports));
    }
    int hubNumber = 0;
    for (const PlacedHub& h : layout.hubs) {
        args.push_back("-device");
        // Hub numbers run on across controllers to keep the ids unique. QEMU's usb-hub has at most
        // 8 ports, hence the clamp.
        args.push_back("usb-hub,id=hub" + std::to_string(hubNumber++) + ",bus=xhci" +
                       std::to_string(h.controller) + ".0,port=" + h.port +
                       ",ports=" + std::to_string(std::clamp(h.ports, 1, 8)));
    }
    for (const PlacedDevice& d : layout.devices) {
        // This id ties the socket to its usb-redir device. Only the path needs its commas doubled,
        // since UsableId has already refused ids that hold one.
        const std::string chardev = "emu-" + d.desc->id;
        args.push_back("-chardev");
        args.push_back("socket,id=" + chardev +
                       ",path=" + QemuValue(SocketOf(socketFolder, d.desc->id).string()));
        args.push_back("-device");
        args.push_back("usb-redir,chardev=" + chardev + ",id=redir-" + d.desc->id + ",bus=xhci" +
                       std::to_string(d.controller) + ".0,port=" + d.port);
    }
    return args;
}

std::vector<std::string> GuestKernelArguments(const BenchLayout& layout) {
    std::string quirks;
    for (const PlacedDevice& d : layout.devices) {
        if (d.desc->bridge && d.desc->bridge->noAtaPassThrough) {
            char entry[16];
            // Ids are padded to four hex digits: vendor 0xabc and product 0x12 give "0abc:0012:t",
            // 11 characters and a terminator.
            std::snprintf(entry, sizeof entry, "%04x:%04x:t", d.desc->vendorId, d.desc->productId);
            quirks += (quirks.empty() ? "" : ",") + std::string(entry);
        }
    }
    if (quirks.empty()) {
        return {};
    }
    return {"usb-storage.quirks=" + quirks};
}

} // namespace emu
