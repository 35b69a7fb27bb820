/*
 * Turns a bench description into a Topology in one pass. The root node comes first, then each
 * controller with its hubs and devices, walked recursively, and last the disks, which look up the
 * USB device that carries them in a map filled during that walk. Hubs and devices refer to each
 * other by vector index, tree nodes by DevNode. Names the bench leaves out come from counters and
 * text hashes, so the same bench gives the same names each time, while a change in the order of
 * the calls renumbers them. Entries keep pointers into the bench, which must outlive the result.
 */
#include "platform/sim/usb_topology.h"

#include <cstdio>
#include <map>

namespace sim::usb {

namespace {

constexpr std::string_view kUsbClassDriverGuid = "{36fc9e60-c465-11cf-8056-444553540000}";

// Gives eight lower-case hex digits that depend only on the text, so generated instance IDs stay
// the same from run to run; std::hash makes no such promise.
std::string Hash8(std::string_view text) {
    std::uint32_t hash = 2166136261u; // FNV-1a
    for (const char c : text) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 16777619u;
    }
    // Eight digits and the terminator.
    char out[9];
    std::snprintf(out, sizeof out, "%08x", hash);
    return out;
}

std::string Hex4(std::uint16_t value) {
    char out[5];
    std::snprintf(out, sizeof out, "%04X", value);
    return out;
}

std::string Replace(std::string text, char from, char to) {
    for (char& c : text) {
        if (c == from) {
            c = to;
        }
    }
    return text;
}

// "\\?\" + the instance ID in lower case with "#" for "\" + "#" + the class.
std::string InterfacePath(const std::string& instanceId, std::string_view classGuid) {
    return "\\\\?\\" + AsciiLower(Replace(instanceId, '\\', '#')) + "#" + std::string(classGuid);
}

// A hub's symbolic name "USB#ROOT_HUB30#4&1a2b&0&0#{f18a0e88-…}" as an
// instance ID "USB\ROOT_HUB30\4&1a2b&0&0".
std::string InstanceIdFromHubName(const std::string& name) {
    // The last "#{" marks the class suffix. A name without one keeps its full text and only has
    // its separators swapped.
    std::string id = name;
    if (const auto brace = id.rfind("#{"); brace != std::string::npos) {
        id.erase(brace);
    }
    return Replace(id, '#', '\\');
}

platform::UsbConnectionStatus StatusOf(const std::string& status) {
    using S = platform::UsbConnectionStatus;
    static const std::map<std::string, S> statuses{
        {"empty", S::NoDeviceConnected},
        {"connected", S::DeviceConnected},
        {"failedEnumeration", S::DeviceFailedEnumeration},
        {"generalFailure", S::DeviceGeneralFailure},
        {"overcurrent", S::DeviceCausedOvercurrent},
        {"notEnoughPower", S::DeviceNotEnoughPower},
        {"notEnoughBandwidth", S::DeviceNotEnoughBandwidth},
        {"nestedTooDeeply", S::DeviceHubNestedTooDeeply},
        {"legacyHub", S::DeviceInLegacyHub},
    };
    // An unknown word reads as an empty port instead of failing the build.
    const auto found = statuses.find(status);
    return found == statuses.end() ? S::NoDeviceConnected : found->second;
}

// Good for one Build() call: the counters, the maps and the half-built topology live in members,
// and Build() moves the topology out.
class Builder {
public:
    explicit Builder(const Bench& bench) : bench_(bench) {}

    Topology Build() {
        TreeNode root;
        root.instanceId = "HTREE\\ROOT\\0";
        root.objectName = "\\Device\\00000001";
        // The first node added, so its DevNode is 1 and it sits at nodes[0].
        const platform::DevNode rootNode = AddNode(platform::kNoDevNode, std::move(root));

        for (std::size_t i = 0; i < bench_.controllers.size(); ++i) {
            AddController(static_cast<int>(i), rootNode);
        }
        // Must follow the controllers: AddDisk takes a disk for a SATA one unless AddDevice has
        // already entered it in diskDevice_.
        for (const DiskDesc& disk : bench_.disks) {
            AddDisk(disk, rootNode);
        }
        // A member is not moved implicitly on return; without std::move the whole topology would
        // be copied.
        return std::move(t_);
    }

private:
    // Appends the node and links it into its parent's child list. The parent must have been added
    // before.
    platform::DevNode AddNode(platform::DevNode parent, TreeNode node) {
        node.parent = parent;
        t_.nodes.push_back(std::move(node));
        // The size after the push is index + 1: the third node lies at nodes[2] and gets DevNode
        // 3. The parent's slot below is therefore parent - 1.
        const platform::DevNode id = t_.nodes.size();
        if (parent != platform::kNoDevNode) {
            t_.nodes[parent - 1].children.push_back(id);
        }
        return id;
    }

    std::string NewDriverKey() {
        return std::string(kUsbClassDriverGuid) + "\\" + std::to_string(nextDriverKey_++);
    }
    std::string NewPdoName() { return "\\Device\\USBPDO-" + std::to_string(nextPdo_++); }

    void AddController(int index, platform::DevNode rootNode) {
        const UsbControllerDesc& desc = bench_.controllers[static_cast<std::size_t>(index)];
        ControllerEntry entry;
        entry.desc = &desc;
        // An empty key given by the bench is kept as it is; only a missing one is replaced by a
        // generated key.
        entry.driverKey = desc.driverKey ? *desc.driverKey : NewDriverKey();
        char location[8];
        // Controller 0 gets "A0" and controller 1 "A1", which keeps the instance IDs of
        // controllers with equal PCI ids apart by position as well as by hash.
        std::snprintf(location, sizeof location, "%02X", 0xA0 + index);
        const std::string instanceId = desc.pciId + "\\3&" + Hash8(desc.id) + "&0&" + location;
        entry.interfacePath = InterfacePath(instanceId, kHostControllerGuid);

        TreeNode node;
        node.instanceId = instanceId;
        node.service = "usbxhci";
        node.hardwareIds = {desc.pciId};
        node.driverKey = entry.driverKey.value_or("");
        node.objectName = "\\Device\\USBFDO-" + std::to_string(index);
        node.usbClass = true;
        const platform::DevNode controllerNode = AddNode(rootNode, std::move(node));

        // Build() calls this once per controller in bench order, so the entry lands at position
        // index, which the rootHub assignment below relies on.
        t_.controllers.push_back(std::move(entry));
        if (desc.rootHub) {
            TreeNode hubNode;
            hubNode.instanceId = InstanceIdFromHubName(desc.rootHub->name);
            hubNode.service = "USBHUB3";
            hubNode.hardwareIds = {"USB\\ROOT_HUB30", "USB\\ROOT_HUB"};
            // The argument of value_or is evaluated even when the hub has its own key, so a number
            // is used up either way. Making the call conditional would shift the later generated
            // keys.
            hubNode.driverKey = desc.rootHub->driverKey.value_or(NewDriverKey());
            hubNode.objectName = NewPdoName();
            hubNode.usbClass = true;
            const platform::DevNode rootHubNode = AddNode(controllerNode, std::move(hubNode));
            // A root hub has no device entry of its own, hence -1.
            const int hub = AddHub(*desc.rootHub, index, rootHubNode, -1);
            t_.controllers[static_cast<std::size_t>(index)].rootHub = hub;
        }
    }

    // Adds a hub with everything below it and returns its index in t_.hubs. The slot is taken
    // before the ports are walked, so a hub has a lower index than the hubs plugged into it.
    int AddHub(const UsbHubDesc& desc, int controller, platform::DevNode hubNode, int ownDevice) {
        const int index = static_cast<int>(t_.hubs.size());
        t_.hubs.push_back(HubEntry{&desc, controller, ownDevice, {}});
        // Collected locally because the recursion below may grow t_.hubs and move its elements; a
        // reference into it would dangle. The slot is found again by index at the end.
        std::vector<PortEntry> ports;
        for (std::size_t p = 0; p < desc.ports.size(); ++p) {
            const UsbPortDesc& portDesc = desc.ports[p];
            PortEntry port;
            port.status = StatusOf(portDesc.status);
            // USB port numbers start at 1, the vector at 0.
            const auto portNumber = static_cast<std::uint32_t>(p + 1);
            // If the bench describes both a hub and a device on a port, the hub wins.
            if (portDesc.hub) {
                const UsbHubDesc& hub = *portDesc.hub;
                // The hub's device comes first, since its node becomes the parent of whatever
                // hangs on the hub's own ports.
                port.device =
                    AddDevice(hub.device ? &*hub.device : nullptr, &hub, hubNode, portNumber);
                port.hub = AddHub(hub, controller, DeviceNode(port.device), port.device);
            } else if (portDesc.device) {
                port.device = AddDevice(&*portDesc.device, nullptr, hubNode, portNumber);
            }
            ports.push_back(port);
        }
        t_.hubs[static_cast<std::size_t>(index)].ports = std::move(ports);
        return index;
    }

    platform::DevNode DeviceNode(int device) const {
        return t_.devices[static_cast<std::size_t>(device)].node;
    }

    // Adds the device and its tree node and returns its index in t_.devices. At least one of desc
    // and hub must be set: without a hub, desc is dereferenced for the service name.
    int AddDevice(const UsbDeviceDesc* desc, const UsbHubDesc* hub, platform::DevNode parentNode,
                  std::uint32_t port) {
        DeviceEntry entry;
        entry.desc = desc;
        entry.hub = hub;
        // The device's own key goes before the hub's, and an empty text counts as missing here,
        // unlike for controllers.
        if (desc != nullptr && !desc->driverKey.empty()) {
            entry.driverKey = desc->driverKey;
        } else if (hub != nullptr && hub->driverKey && !hub->driverKey->empty()) {
            entry.driverKey = *hub->driverKey;
        } else {
            entry.driverKey = NewDriverKey();
        }
        const std::uint16_t vid = desc != nullptr ? desc->vendorId : 0;
        const std::uint16_t pid = desc != nullptr ? desc->productId : 0;
        const std::uint16_t rev = desc != nullptr ? desc->bcdDevice : 0;
        // Vendor 0x1234 and product 0xABCD give "USB\VID_1234&PID_ABCD". A hub without a device
        // descriptor gets zeros.
        const std::string idBase = "USB\\VID_" + Hex4(vid) + "&PID_" + Hex4(pid);
        const std::string key = desc != nullptr ? desc->id : (hub != nullptr ? hub->name : "");
        const std::string serial = SerialIdText(desc);

        // Order of preference: the ID given by the bench, the hub's symbolic name if there is no
        // descriptor, the serial number, and last a hash with the port number. A device without a
        // serial thus has an ID tied to its port, for example one ending in "&0&3" on port 3.
        if (desc != nullptr && !desc->instanceId.empty()) {
            entry.instanceId = desc->instanceId;
        } else if (hub != nullptr && desc == nullptr) {
            entry.instanceId = InstanceIdFromHubName(hub->name);
        } else if (!serial.empty()) {
            entry.instanceId = idBase + "\\" + serial;
        } else {
            entry.instanceId = idBase + "\\6&" + Hash8(key) + "&0&" + std::to_string(port);
        }
        if (desc != nullptr && desc->parentIdPrefix) {
            // The bench's prefix is taken even if the device has a serial. Otherwise one is made
            // only for devices without a serial; the added "#prefix" makes it a hash of a
            // different text than the instance ID uses.
            entry.parentIdPrefix = *desc->parentIdPrefix;
        } else if (serial.empty()) {
            entry.parentIdPrefix = "7&" + Hash8(key + "#prefix") + "&0";
        }
        // Counted across the whole bench, not per controller, so addresses follow the order of the
        // walk.
        entry.address = nextAddress_++;

        TreeNode node;
        node.instanceId = entry.instanceId;
        if (hub != nullptr) {
            // bcdUsb is binary-coded decimal, so 0x0300 is USB 3.0. A hub without a descriptor
            // falls to "usbhub".
            node.service = desc != nullptr && desc->bcdUsb >= 0x0300 ? "USBHUB3" : "usbhub";
        } else {
            node.service = desc->storageService;
        }
        // The more specific identifier, with the revision, stands first.
        node.hardwareIds = {idBase + "&REV_" + Hex4(rev), idBase};
        node.driverKey = entry.driverKey;
        node.objectName = NewPdoName();
        node.usbClass = true;
        if (desc != nullptr) {
            node.presenceId = desc->id;
            node.removableDevice = desc->id;
        }
        entry.node = AddNode(parentNode, std::move(node));

        const int index = static_cast<int>(t_.devices.size());
        // Remembered for AddDisk. If two devices name the same disk, the later one replaces the
        // earlier.
        if (desc != nullptr && desc->disk) {
            diskDevice_[*desc->disk] = index;
        }
        t_.devices.push_back(std::move(entry));
        return index;
    }

    // The serial number as the system puts it into identifiers (the text up
    // to its first NUL); empty when the device reports none.
    static std::string SerialIdText(const UsbDeviceDesc* desc) {
        // A string index of 0 means in USB that there is no such string, so a serial text in the
        // bench is ignored then.
        if (desc == nullptr || desc->iSerialNumber == 0 || !desc->serial) {
            return {};
        }
        const std::string_view serial = *desc->serial;
        // Trailing spaces are kept and become "_": "AB " followed by a NUL and "CD" gives "AB_".
        return IdentifierText(serial.substr(0, serial.find('\0')), false);
    }

    // Names the disk by its connection: USBSTOR below the device that carries it, SCSI below a
    // SATA controller node if no USB device claims it.
    void AddDisk(const DiskDesc& disk, platform::DevNode rootNode) {
        DiskEntry entry;
        entry.desc = &disk;
        TreeNode node;
        node.service = "disk";
        node.objectName = "\\Device\\000000" + std::to_string(40 + t_.disks.size());
        node.presenceId = disk.id;
        node.presenceIsDisk = true;

        platform::DevNode parent = platform::kNoDevNode;
        if (const auto found = diskDevice_.find(disk.id); found != diskDevice_.end()) {
            const DeviceEntry& device = t_.devices[static_cast<std::size_t>(found->second)];
            // Not null, because AddDevice enters only devices with a descriptor in diskDevice_.
            const UsbDeviceDesc& desc = *device.desc;
            const BridgeDesc* bridge = desc.bridge ? &*desc.bridge : nullptr;
            // Takes the bridge's text, then the USB string, then the fallback. Emptiness is tested
            // after trimming, so a field holding only padding spaces passes on to the next source.
            auto pick = [](const std::string& first, const std::optional<std::string>& second,
                           const char* fallback) {
                std::string chosen = IdentifierText(first);
                if (chosen.empty() && second) {
                    chosen = IdentifierText(*second);
                }
                return chosen.empty() ? std::string(fallback) : chosen;
            };
            const std::string vendor =
                pick(bridge ? bridge->vendor : "", desc.manufacturer, "Generic");
            const std::string product =
                pick(bridge ? bridge->product : "", desc.product, "USB_Disk");
            const std::string revision = IdentifierText(bridge ? bridge->revision : "");
            std::string serial = SerialIdText(&desc);
            // AddDevice sets a prefix whenever the serial is empty, and it stands in for the
            // serial here.
            if (serial.empty()) {
                serial = device.parentIdPrefix.value_or("7&" + Hash8(desc.id) + "&0");
            }
            // Vendor "ACME", product "Stick", no revision and serial "123" give
            // "USBSTOR\Disk&Ven_ACME&Prod_Stick\123&0".
            entry.instanceId = "USBSTOR\\Disk&Ven_" + vendor + "&Prod_" + product +
                               (revision.empty() ? "" : "&Rev_" + revision) + "\\" + serial + "&0";
            node.hardwareIds = {"USBSTOR\\Disk" + vendor + "_" + product + "_" + revision,
                                "GenDisk"};
            parent = device.node;
        } else {
            const std::string service = disk.sataService.value_or("storahci");
            parent = SataController(service, disk.sataPciId, rootNode);
            const std::string model =
                IdentifierText(disk.sataDrive ? disk.sataDrive->model : std::string("Disk"));
            entry.instanceId = "SCSI\\Disk&Ven_ATA&Prod_" + (model.empty() ? "Disk" : model) +
                               "\\4&" + Hash8(disk.id) + "&0&000000";
            node.hardwareIds = {"SCSI\\DiskATA_____" + model, "GenDisk"};
        }
        node.instanceId = entry.instanceId;
        // Derived from the finished instance ID, so the two agree.
        entry.interfacePath = InterfacePath(entry.instanceId, kDiskInterfaceGuid);
        entry.node = AddNode(parent, std::move(node));
        t_.disks.push_back(std::move(entry));
    }

    // Returns one shared node per pair of service and PCI id, created at first use; disks with the
    // same pair become siblings below it.
    platform::DevNode SataController(const std::string& service, const std::string& pciId,
                                     platform::DevNode rootNode) {
        const auto key = std::make_pair(service, pciId);
        if (const auto found = sataControllers_.find(key); found != sataControllers_.end()) {
            return found->second;
        }
        TreeNode node;
        node.instanceId = pciId + "\\3&" + Hash8(service + pciId) + "&0&FA";
        node.service = service;
        node.hardwareIds = {pciId};
        // The map's size is read before the new entry goes in, so the first controller gets 20 and
        // the next 21.
        node.objectName = "\\Device\\NTPNP_PCI00" + std::to_string(20 + sataControllers_.size());
        const platform::DevNode id = AddNode(rootNode, std::move(node));
        sataControllers_[key] = id;
        return id;
    }

    const Bench& bench_;
    Topology t_;
    int nextDriverKey_ = 9000;
    int nextPdo_ = 1;
    std::uint16_t nextAddress_ = 1;
    // Disk id to index in t_.devices; written by AddDevice, read by AddDisk.
    std::map<std::string, int> diskDevice_;
    std::map<std::pair<std::string, std::string>, platform::DevNode> sataControllers_;
};

} // namespace

// Returns the first match, or null. Hubs without a descriptor have no id and are skipped. The
// pointer goes into the devices vector and lasts only as long as that is unchanged.
const DeviceEntry* Topology::DeviceById(const std::string& id) const {
    for (const DeviceEntry& device : devices) {
        if (device.desc != nullptr && device.desc->id == id) {
            return &device;
        }
    }
    return nullptr;
}

// The result points into the bench, so a temporary must not be passed if the result is kept.
Topology BuildTopology(const Bench& bench) {
    return Builder(bench).Build();
}

// Works byte by byte, so a two-byte UTF-8 character becomes two underscores. "My Disk, 2" followed
// by padding gives "My_Disk__2" when trimmed.
std::string IdentifierText(std::string_view text, bool trimTrailing) {
    while (trimTrailing && !text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool separator = c == '\\' || c == '#' || c == '&' || c == ',' || c == '/';
        out.push_back(byte <= 0x20 || byte >= 0x7F || separator ? '_' : c);
    }
    return out;
}

// Changes only A to Z, whatever the locale; other bytes pass through.
std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // Comparing the sizes first spares the two lowered copies when they differ.
    return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

} // namespace sim::usb
