/*
 * Turns the sysfs device tree and a block snapshot into a Windows-style device tree with instance
 * IDs, hardware IDs, driver keys and object names. Build picks the sysfs folders that become
 * nodes, names them, adds the disks, links parents and children, and then lists the controllers
 * and hubs; each step uses the results of the earlier ones. Node IDs, driver keys and object names
 * come from tables in the model that outlive a single build, so a device found again under the
 * same key keeps them. These tables are used under the model's mutex, which Build holds. A
 * finished snapshot also keeps the block snapshot it was built from.
 */
#include "platform/linux/device_model.h"

#include "platform/linux/text_util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

namespace linuxbackend {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

std::string Replace(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

// "\\?\" + the instance ID in lower case with "#" for "\" + "#" + GUID.
std::string InterfacePathOf(const std::string& instanceId, const char* guid) {
    // The GUID is added as given; lower case is applied to the instance ID alone.
    return "\\\\?\\" + ToLower(Replace(instanceId, '\\', '#')) + "#" + guid;
}

// Shortens a sysfs path to eight hex digits, so that a location can be part of an instance ID
// without its slashes.
std::string Hash8(std::string_view text) {
    return HexLower(StableHash(text), 8);
}

// "pci0000:00" is ten characters long with its colon at index 7. PCI functions such as
// "0000:00:14.0" fail the prefix test.
bool IsPciRootName(const std::string& base) {
    return base.size() == 10 && StartsWith(base, "pci") && base[7] == ':';
}

// "0000:00:14.0" -> device << 3 | function.
std::optional<std::uint32_t> PciDevFn(const std::string& base) {
    // Searching from the end skips the domain and bus. For "0000:00:14.0" the device is 0x14 and
    // the function 0, which gives 0x14 << 3 = 0xA0.
    const std::size_t colon = base.rfind(':');
    const std::size_t dot = base.rfind('.');
    if (colon == std::string::npos || dot == std::string::npos || dot < colon) {
        return std::nullopt;
    }
    const auto device = ParseHex(base.substr(colon + 1, dot - colon - 1));
    const auto function = ParseHex(base.substr(dot + 1));
    if (!device || !function) {
        return std::nullopt;
    }
    return (*device << 3) | (*function & 7);
}

// Translates a Linux driver name to the Windows service name. A driver that is not in the table
// and not a "pata_" one keeps its own name; a device without a driver has no service unless its
// class marks it as a PCI bridge.
std::optional<std::string> PciService(const std::string& driver, std::uint32_t pciClass) {
    static const std::map<std::string, std::string> services = {
        {"xhci_hcd", "USBXHCI"},   {"xhci-pci", "USBXHCI"}, {"ehci-pci", "usbehci"},
        {"ehci_hcd", "usbehci"},   {"ohci-pci", "usbohci"}, {"ohci_hcd", "usbohci"},
        {"uhci_hcd", "usbuhci"},   {"ahci", "storahci"},    {"ata_piix", "pciide"},
        {"ata_generic", "pciide"}, {"nvme", "stornvme"},    {"pcieport", "pci"},
    };
    if (auto found = services.find(driver); found != services.end()) {
        return found->second;
    }
    if (StartsWith(driver, "pata_")) {
        return "pciide";
    }
    if (driver.empty() && (pciClass >> 8) == 0x0604) {
        return "pci"; // a PCI bridge
    }
    if (!driver.empty()) {
        return driver;
    }
    return std::nullopt;
}

std::string PciClassGuid(std::uint32_t pciClass) {
    // Drops the lowest byte, the programming interface: 0x0C0330 becomes 0x0C03, which selects the
    // USB class. Build compares the returned GUID with the USB one to set usbClass, so a change
    // here also changes that flag.
    const std::uint32_t baseSub = pciClass >> 8;
    if (baseSub == 0x0C03) {
        return kUsbClassGuid;
    }
    if (baseSub == 0x0101 || baseSub == 0x0106) {
        return kHdcClassGuid;
    }
    if (baseSub == 0x0104 || baseSub == 0x0107 || baseSub == 0x0108) {
        return kScsiAdapterClassGuid;
    }
    return kSystemClassGuid;
}

// Matches parts of names, since platform drivers spell them in different ways: "xhci-hcd" gives
// "USBXHCI". Other drivers keep their own name, and an empty name gives no service.
std::optional<std::string> PlatformControllerService(const std::string& driver) {
    if (driver.find("xhci") != std::string::npos) {
        return "USBXHCI";
    }
    if (driver.find("ehci") != std::string::npos) {
        return "usbehci";
    }
    if (driver.find("ohci") != std::string::npos) {
        return "usbohci";
    }
    if (driver.find("uhci") != std::string::npos) {
        return "usbuhci";
    }
    if (!driver.empty()) {
        return driver;
    }
    return std::nullopt;
}

const char* kUsbStoragePrefix = "USBSTOR\\DISK&VEN_";

} // namespace

// The pointer leads into the snapshot's own map and is valid as long as the snapshot is.
const DeviceNode* DeviceSnapshot::Find(platform::DevNode id) const {
    auto found = nodes.find(id);
    return found == nodes.end() ? nullptr : &found->second;
}

const DeviceNode* DeviceSnapshot::FindByPath(const std::string& sysPath) const {
    for (const auto& [id, node] : nodes) {
        // The root node has no sysfs path, so an empty argument would match it without this test.
        if (!sysPath.empty() && node.sysPath == sysPath) {
            return &node;
        }
    }
    return nullptr;
}

const DeviceNode* DeviceSnapshot::FindByInstanceId(std::string_view instanceId) const {
    for (const auto& [id, node] : nodes) {
        if (EqualsNoCase(node.instanceId, instanceId)) {
            return &node;
        }
    }
    return nullptr;
}

const HubInfo* DeviceSnapshot::HubByName(std::string_view name) const {
    for (const HubInfo& hub : hubs) {
        if (EqualsNoCase(hub.name, name)) {
            return &hub;
        }
    }
    return nullptr;
}

// Works from the sysfs name a device at this port must have, so nothing is read from the system.
// PortRef holds the path of the real hub, which lets it also find devices on a root hub that was
// merged into another. Null means that the snapshot has no USB device at the port.
const DeviceNode* DeviceSnapshot::DeviceAtPort(const PortRef& port) const {
    const std::string childPath =
        port.hubPath + "/" + DeviceModel::ChildName(port.hubPath, port.port);
    const DeviceNode* node = FindByPath(childPath);
    return (node != nullptr && node->kind == NodeKind::UsbDevice) ? node : nullptr;
}

std::string DeviceModel::ChildName(const std::string& hubPath, std::uint32_t port) {
    const std::string base = BaseName(hubPath);
    if (StartsWith(base, "usb")) {
        return base.substr(3) + "-" + std::to_string(port); // root hub "usb1" -> "1-2"
    }
    return base + "." + std::to_string(port); // hub "1-2" -> "1-2.3"
}

DeviceModel::DeviceModel(const SysRoot& root) : root_(root) {}

// An entry stays in the table once it is made, so a key that disappears and comes back gets its
// old ID. The caller must hold the mutex, as for the two methods below.
platform::DevNode DeviceModel::IdFor(const std::string& key) {
    auto found = ids_.find(key);
    if (found == ids_.end()) {
        found = ids_.emplace(key, nextId_++).first;
    }
    return found->second;
}

std::string DeviceModel::DriverKeyFor(const std::string& key, const std::string& classGuid) {
    auto found = driverKeys_.find(key);
    if (found == driverKeys_.end()) {
        // Each class counts on its own from 0: the first device of a class gets GUID\0000, the
        // next GUID\0001.
        const int number = classCounters_[classGuid]++;
        char digits[16];
        std::snprintf(digits, sizeof digits, "%04d", number % 10000);
        found = driverKeys_.emplace(key, classGuid + "\\" + digits).first;
    }
    return found->second;
}

std::string DeviceModel::ObjectNameFor(const std::string& key, const std::string& prefix) {
    auto found = objectNames_.find(key);
    if (found == objectNames_.end()) {
        // Numbers start at 1 and run separately for each prefix, giving names such as
        // \Device\USBPDO-1, \Device\NTPNP_PCI0001 and \Device\00000001. The prefix matters just on
        // the first call for a key; later calls return the stored name.
        const int number = ++objectCounters_[prefix];
        std::string name;
        if (prefix == "USBPDO") {
            name = "\\Device\\USBPDO-" + std::to_string(number);
        } else if (prefix == "PCI") {
            char digits[16];
            std::snprintf(digits, sizeof digits, "%04d", number);
            name = std::string("\\Device\\NTPNP_PCI") + digits;
        } else {
            name = "\\Device\\" + HexLower(static_cast<std::uint32_t>(number), 8);
        }
        found = objectNames_.emplace(key, name).first;
    }
    return found->second;
}

std::shared_ptr<const DeviceSnapshot>
DeviceModel::Build(std::shared_ptr<const BlockSnapshot> block) {
    auto snapshot = std::make_shared<DeviceSnapshot>();
    snapshot->block = block;
    // Held to the end of the build, because IdFor, DriverKeyFor and ObjectNameFor change the
    // shared tables without locking.
    std::lock_guard lock(mutex_);

    // 1. The sysfs directories that become nodes.
    std::map<std::string, NodeKind> included; // path -> kind
    std::map<std::string, std::string> alias; // secondary root hub -> primary root hub

    // Tells which kind of node a folder becomes. Names with a colon are kept out of the USB test
    // because interfaces such as "1-2:1.0" are not devices. Folders that give nullopt get no node,
    // and what lies below them is attached to the nearest node above.
    auto classify = [&](const std::string& dir) -> std::optional<NodeKind> {
        const std::string base = BaseName(dir);
        if (IsPciRootName(base)) {
            return NodeKind::PciRoot;
        }
        if (base.find(':') == std::string::npos && root_.Exists(dir + "/idVendor") &&
            root_.Exists(dir + "/busnum")) {
            return StartsWith(base, "usb") ? NodeKind::RootHub : NodeKind::UsbDevice;
        }
        if (root_.LinkName(dir + "/subsystem").value_or("") == "pci") {
            return NodeKind::Pci;
        }
        return std::nullopt;
    };
    std::function<void(const std::string&)> includeWithAncestors = [&](const std::string& path) {
        std::string dir = path;
        while (dir.size() > std::string("/sys/devices").size() &&
               StartsWith(dir, "/sys/devices/")) {
            // An entry that is already there is left alone, so a folder marked as Controller below
            // does not lose that kind when a later path climbs through it.
            if (!included.count(dir)) {
                if (auto kind = classify(dir)) {
                    included[dir] = *kind;
                }
            }
            dir = ParentPath(dir);
        }
    };

    // USB devices and their controllers.
    std::map<std::string, std::vector<std::pair<std::uint64_t, std::string>>> rootHubsOf;
    for (const std::string& name : root_.List("/sys/bus/usb/devices")) {
        if (name.find(':') != std::string::npos) {
            continue; // an interface
        }
        const auto path = root_.Canonical("/sys/bus/usb/devices/" + name);
        if (!path) {
            continue;
        }
        includeWithAncestors(*path);
        if (StartsWith(name, "usb")) {
            // A root hub's folder lies directly in the folder of its host controller.
            const std::string controller = ParentPath(*path);
            const std::uint64_t bus = root_.ReadNumber(*path + "/busnum").value_or(0);
            rootHubsOf[controller].emplace_back(bus, *path);
            // A controller that is not a PCI function, such as one on the platform bus, gets no
            // kind from classify that would do. It is marked here, and the hardware above it is
            // then added.
            if (!included.count(controller) || included[controller] != NodeKind::Pci) {
                included[controller] = NodeKind::Controller;
                includeWithAncestors(ParentPath(controller));
            }
        }
    }
    // Disks (and whatever hardware lies above them).
    for (const DiskEntry& disk : block->disks) {
        // Starts at the parent because the disk itself gets its node from the block snapshot
        // further down.
        includeWithAncestors(ParentPath(disk.sysPath));
    }

    // Merge the root hubs of one controller: the one on the lowest bus is the node.
    for (auto& [controller, hubs] : rootHubsOf) {
        // The pairs begin with the bus number, so plain sorting puts the lowest bus first. With
        // usb1 and usb2 on one controller, usb1 stays a node, while usb2 becomes an alias and
        // leaves the included set.
        std::sort(hubs.begin(), hubs.end());
        for (std::size_t i = 1; i < hubs.size(); ++i) {
            alias[hubs[i].second] = hubs[0].second;
            included.erase(hubs[i].second);
        }
    }

    // 2. Nodes with their names.
    DeviceNode rootNode;
    // The root's key is fixed, so its ID is the same in each build. Its sysfs path stays empty.
    rootNode.id = IdFor("ROOT");
    rootNode.kind = NodeKind::Root;
    rootNode.instanceId = "HTREE\\ROOT\\0";
    snapshot->root = rootNode.id;
    snapshot->nodes[rootNode.id] = rootNode;

    // PCI roots are numbered in path order, since the map is sorted by path.
    int pciRootIndex = 0;
    for (const auto& [path, kind] : included) {
        DeviceNode node;
        node.kind = kind;
        node.sysPath = path;
        const std::string base = BaseName(path);
        // The key decides whether a device counts as the same one in a later build. The path is
        // enough for fixed hardware; the USB cases below replace it.
        std::string key = path;
        std::string classGuid = kSystemClassGuid;
        std::string objectPrefix = "DEV";
        switch (kind) {
        case NodeKind::PciRoot:
            node.instanceId = "ACPI\\PNP0A08\\" + std::to_string(pciRootIndex++);
            node.service = "pci";
            node.hardwareIds = {"ACPI\\PNP0A08", "*PNP0A08"};
            break;
        case NodeKind::Pci: {
            // An attribute that cannot be read counts as 0, so the IDs built from it keep their
            // fixed width.
            const std::uint32_t vendor = root_.ReadHexNumber(path + "/vendor").value_or(0);
            const std::uint32_t device = root_.ReadHexNumber(path + "/device").value_or(0);
            const std::uint32_t subVendor =
                root_.ReadHexNumber(path + "/subsystem_vendor").value_or(0);
            const std::uint32_t subDevice =
                root_.ReadHexNumber(path + "/subsystem_device").value_or(0);
            const std::uint32_t revision = root_.ReadHexNumber(path + "/revision").value_or(0);
            const std::uint32_t pciClass = root_.ReadHexNumber(path + "/class").value_or(0);
            const std::string venDev =
                "PCI\\VEN_" + HexUpper(vendor, 4) + "&DEV_" + HexUpper(device, 4);
            // The subsystem device comes before the subsystem vendor here, the reverse of the
            // order used for the main IDs.
            const std::string subsys = "&SUBSYS_" + HexUpper(subDevice, 4) + HexUpper(subVendor, 4);
            const std::string rev = "&REV_" + HexUpper(revision, 2);
            // Listed from the most exact match to the more general ones.
            node.hardwareIds = {venDev + subsys + rev,
                                venDev + subsys,
                                venDev + rev,
                                venDev,
                                venDev + "&CC_" + HexUpper(pciClass, 6),
                                venDev + "&CC_" + HexUpper(pciClass >> 8, 4)};
            // The hash of the parent's path and the device and function number tell equal cards
            // apart: function 14.0 ends in "A0". A name that PciDevFn cannot read ends in "00".
            node.instanceId = venDev + subsys + rev + "\\3&" + Hash8(ParentPath(path)) + "&0&" +
                              HexUpper(PciDevFn(base).value_or(0), 2);
            node.service = PciService(root_.LinkName(path + "/driver").value_or(""), pciClass);
            classGuid = PciClassGuid(pciClass);
            node.usbClass = classGuid == kUsbClassGuid;
            objectPrefix = "PCI";
            break;
        }
        case NodeKind::Controller: {
            const std::string name = ToUpper(IdentifierPart(base));
            node.instanceId = "PLATFORM\\" + name + "\\0";
            node.hardwareIds = {"PLATFORM\\" + name};
            node.service = PlatformControllerService(root_.LinkName(path + "/driver").value_or(""));
            classGuid = kUsbClassGuid;
            node.usbClass = true;
            break;
        }
        case NodeKind::RootHub: {
            const std::string controller = ParentPath(path);
            bool super = false;
            // One root hub of version 3.0 or later is enough to make the merged node a ROOT_HUB30.
            // The node itself is the hub on the lowest bus, which may be the USB 2 one: with usb1
            // at 2.00 and usb2 at 3.00, the version of usb1 alone would give the wrong name.
            for (const auto& [bus, hubPath] : rootHubsOf[controller]) {
                const auto version = root_.ReadText(hubPath + "/version").value_or("");
                if (!version.empty() && std::atof(version.c_str()) >= 3.0) {
                    super = true;
                }
            }
            const std::string controllerDriver =
                root_.LinkName(controller + "/driver").value_or("");
            const bool xhci = controllerDriver.find("xhci") != std::string::npos;
            const bool ehci = controllerDriver.find("ehci") != std::string::npos;
            const std::string kindName = (xhci || super) ? "ROOT_HUB30"
                                         : ehci          ? "ROOT_HUB20"
                                                         : "ROOT_HUB";
            std::uint32_t vid = 0, pid = 0, rev = 0;
            // On PCI the IDs are those of the controller; elsewhere there are no such files to
            // rely on, and the root hub's own descriptor values are used.
            if (root_.LinkName(controller + "/subsystem").value_or("") == "pci") {
                vid = root_.ReadHexNumber(controller + "/vendor").value_or(0);
                pid = root_.ReadHexNumber(controller + "/device").value_or(0);
                rev = root_.ReadHexNumber(controller + "/revision").value_or(0);
            } else {
                vid = root_.ReadHexNumber(path + "/idVendor").value_or(0);
                pid = root_.ReadHexNumber(path + "/idProduct").value_or(0);
                rev = root_.ReadHexNumber(path + "/bcdDevice").value_or(0);
            }
            node.hardwareIds = {"USB\\" + kindName + "&VID" + HexUpper(vid, 4) + "&PID" +
                                    HexUpper(pid, 4) + "&REV" + HexUpper(rev, 4),
                                "USB\\" + kindName};
            node.instanceId = "USB\\" + kindName + "\\4&" + Hash8(controller) + "&0";
            node.service = kindName == "ROOT_HUB30" ? "USBHUB3" : "usbhub";
            // Unlike an interface path, the hub name has no leading "\\?\" and keeps its case;
            // HubByName ignores case when it compares.
            node.hubName = Replace(node.instanceId, '\\', '#') + "#" + kHubInterfaceGuid;
            node.usbDevicePath = path;
            node.superSpeedHub = false; // the merged root hub answers with its USB 2 descriptor
            classGuid = kUsbClassGuid;
            node.usbClass = true;
            objectPrefix = "USBPDO";
            key = path + "#" + root_.ReadText(path + "/devnum").value_or("");
            break;
        }
        case NodeKind::UsbDevice: {
            const std::uint32_t vid = root_.ReadHexNumber(path + "/idVendor").value_or(0);
            const std::uint32_t pid = root_.ReadHexNumber(path + "/idProduct").value_or(0);
            const std::uint32_t rev = root_.ReadHexNumber(path + "/bcdDevice").value_or(0);
            const std::uint32_t deviceClass =
                root_.ReadHexNumber(path + "/bDeviceClass").value_or(0);
            const std::string vidPid = "USB\\VID_" + HexUpper(vid, 4) + "&PID_" + HexUpper(pid, 4);
            node.hardwareIds = {vidPid + "&REV_" + HexUpper(rev, 4), vidPid};
            // With a usable serial the instance ID does not depend on the port, so the device
            // keeps it when it is moved. Without one, the ID is made from the parent's path and
            // the port.
            const auto serial = SerialPart(root_.ReadRaw(path + "/serial", 1024).value_or(""));
            // Takes what follows the last separator, the port on the nearest hub: "1-2.3" gives
            // "3" and "1-2" gives "2".
            const std::string portText = base.substr(base.find_last_of("-.") + 1);
            if (serial) {
                node.instanceId = vidPid + "\\" + *serial;
            } else {
                node.instanceId = vidPid + "\\5&" + Hash8(ParentPath(path)) + "&0&" + portText;
                // A disk on this device without a serial builds its suffix from the same "7&",
                // hash and "&0", so the two places must be changed together.
                node.parentIdPrefix = "7&" + Hash8(path) + "&0";
            }
            // Service: the storage stack when an interface is bound to a
            // storage driver, the hub drivers for hubs, the composite driver
            // for several interfaces, else the interface's own driver.
            std::vector<std::string> drivers;
            // Interface folders start with the device's name and a colon, as "1-2:1.0" does under
            // "1-2". An interface without a driver adds an empty string, so that it still counts
            // when several interfaces are looked for.
            for (const std::string& child : root_.List(path)) {
                if (StartsWith(child, base + ":") &&
                    root_.Exists(path + "/" + child + "/bInterfaceClass")) {
                    drivers.push_back(root_.LinkName(path + "/" + child + "/driver").value_or(""));
                }
            }
            // sysfs gives the speed in Mbit/s, so 5000 and above means SuperSpeed. A missing file
            // counts as 0.
            const double speed = std::atof(root_.ReadText(path + "/speed").value_or("0").c_str());
            if (std::find(drivers.begin(), drivers.end(), "usb-storage") != drivers.end() ||
                std::find(drivers.begin(), drivers.end(), "uas") != drivers.end()) {
                node.service = "USBSTOR";
            } else if (deviceClass == 0x09) {
                node.service = speed >= 5000 ? "USBHUB3" : "usbhub";
            } else if (drivers.size() > 1) {
                node.service = "usbccgp";
            } else if (drivers.size() == 1 && !drivers[0].empty()) {
                node.service = drivers[0] == "usbhid" ? "HidUsb" : drivers[0];
            }
            if (deviceClass == 0x09) {
                node.hubName = Replace(node.instanceId, '\\', '#') + "#" + kHubInterfaceGuid;
                node.superSpeedHub = speed >= 5000;
            }
            node.usbDevicePath = path;
            classGuid = kUsbClassGuid;
            node.usbClass = true;
            objectPrefix = "USBPDO";
            // The kernel gives a device a new number when it is plugged in again, so a device put
            // back into the same port gets a new node ID, driver key and object name.
            key = path + "#" + root_.ReadText(path + "/devnum").value_or("");
            break;
        }
        // classify does not return these kinds: the root was added above and the disks follow
        // below.
        case NodeKind::Root:
        case NodeKind::Disk:
            break;
        }
        node.id = IdFor(key);
        node.driverKey = DriverKeyFor(key, classGuid);
        node.deviceObjectName = ObjectNameFor(key, objectPrefix);
        snapshot->nodes[node.id] = std::move(node);
    }

    // Disks, in physical drive order.
    for (const DiskEntry& disk : block->disks) {
        DeviceNode node;
        node.kind = NodeKind::Disk;
        node.sysPath = disk.sysPath;
        node.diskName = disk.name;
        node.service = "disk";
        // The LUN is the last part of the address, so "6:0:0:2" gives "2".
        const std::string lun = disk.scsiAddress.empty()
                                    ? "0"
                                    : disk.scsiAddress.substr(disk.scsiAddress.rfind(':') + 1);
        std::string vendor = IdentifierPart(disk.vendor);
        std::string product = IdentifierPart(disk.model);
        std::string revision = IdentifierPart(disk.revision);
        // A taken loop device has no SCSI names to read, so fixed ones are filled in.
        if (disk.takenForUsb) {
            vendor = "Linux";
            product = "Loop";
            revision = "0000";
        }
        if (disk.usbStorage) {
            std::string suffix;
            if (disk.takenForUsb) {
                // "loop5" gives "LOOP5&0"; the kernel name keeps several taken devices apart.
                suffix = ToUpper(disk.name) + "&0";
            } else {
                const auto serial =
                    SerialPart(root_.ReadRaw(disk.usbDevicePath + "/serial", 1024).value_or(""));
                suffix =
                    serial ? *serial + "&" + lun : "7&" + Hash8(disk.usbDevicePath) + "&0&" + lun;
            }
            node.instanceId = ToUpper(std::string(kUsbStoragePrefix) + vendor + "&PROD_" + product +
                                      "&REV_" + revision) +
                              "\\" + suffix;
            // Hardware IDs use fixed widths, eight characters for the vendor and sixteen for the
            // product, filled up with "_" or cut: "Linux" becomes "Linux___". The min keeps the
            // unsigned subtraction from wrapping on a longer name. The instance ID above uses the
            // names without padding.
            const std::string padded =
                vendor.substr(0, 8) + std::string(8 - std::min<std::size_t>(8, vendor.size()), '_');
            const std::string paddedProduct =
                product.substr(0, 16) +
                std::string(16 - std::min<std::size_t>(16, product.size()), '_');
            node.hardwareIds = {"USBSTOR\\Disk" + padded + paddedProduct + revision.substr(0, 4),
                                "USBSTOR\\Disk" + padded + paddedProduct, "USBSTOR\\Disk" + padded,
                                "USBSTOR\\GenDisk", "GenDisk"};
        } else {
            // Outside USB many disks report no vendor or product, so the bus and the kernel name
            // fill the gaps and keep the ID parts from being empty.
            if (vendor.empty()) {
                vendor = disk.bus == DiskBus::Nvme     ? "NVMe"
                         : disk.bus == DiskBus::Virtio ? "VirtIO"
                         : disk.bus == DiskBus::Mmc    ? "MMC"
                                                       : "Linux";
            }
            if (product.empty()) {
                product = IdentifierPart(disk.name);
            }
            std::string address = "000000";
            // Uses channel, target and LUN as two hex digits each and leaves the host out:
            // "2:0:1:0" gives "000100". Without a four-part address the zeros stay.
            const auto parts = Split(disk.scsiAddress, ':');
            if (parts.size() == 4) {
                address =
                    HexUpper(static_cast<std::uint32_t>(ParseDecimal(parts[1]).value_or(0)), 2) +
                    HexUpper(static_cast<std::uint32_t>(ParseDecimal(parts[2]).value_or(0)), 2) +
                    HexUpper(static_cast<std::uint32_t>(ParseDecimal(parts[3]).value_or(0)), 2);
            }
            node.instanceId = ToUpper("SCSI\\DISK&VEN_" + vendor + "&PROD_" + product) + "\\4&" +
                              Hash8(ParentPath(disk.sysPath)) + "&0&" + address;
            node.hardwareIds = {"SCSI\\Disk" + vendor + "_" + product + "_" + revision,
                                "SCSI\\Disk" + vendor + "_" + product, "SCSI\\Disk" + vendor,
                                "SCSI\\RAW", "GenDisk"};
        }
        node.interfacePath = InterfacePathOf(node.instanceId, kDiskInterfaceGuid);
        // The prefix keeps disk keys apart from the sysfs paths used above. Since the disk's key
        // holds its diskseq where there is one, a disk attached later under the same name is a new
        // node.
        const std::string key = "disk:" + disk.key;
        node.id = IdFor(key);
        node.driverKey = DriverKeyFor(key, kDiskClassGuid);
        node.deviceObjectName = ObjectNameFor(key, "DEV");
        snapshot->diskInterfaces.push_back({node.interfacePath, node.id});
        snapshot->nodes[node.id] = std::move(node);
    }

    // 3. Parents and children: the nearest node above in sysfs, else the root.
    std::map<std::string, platform::DevNode> byPath;
    for (const auto& [id, node] : snapshot->nodes) {
        if (!node.sysPath.empty()) {
            byPath[node.sysPath] = id;
        }
    }
    // Lets devices on a merged root hub find the hub's remaining node when they look for their
    // parent by path.
    for (const auto& [secondary, primary] : alias) {
        if (auto found = byPath.find(primary); found != byPath.end()) {
            byPath[secondary] = found->second;
        }
    }
    for (auto& [id, node] : snapshot->nodes) {
        if (id == snapshot->root) {
            continue;
        }
        // Stands when the climb below meets no node. Folders without a node are passed over, so a
        // disk lands on the USB device or PCI function that carries it.
        node.parent = snapshot->root;
        std::string dir = ParentPath(node.sysPath);
        while (dir.size() > 1) {
            if (auto found = byPath.find(dir); found != byPath.end() && found->second != id) {
                node.parent = found->second;
                break;
            }
            dir = ParentPath(dir);
        }
    }
    for (auto& [id, node] : snapshot->nodes) {
        if (id != snapshot->root) {
            // The parent is either the root or an ID taken from byPath, so this lookup finds an
            // existing node and does not add one while the map is being walked.
            snapshot->nodes[node.parent].children.push_back(id);
        }
    }
    for (auto& [id, node] : snapshot->nodes) {
        // Disks come after the other children. Within each group the last part of the path
        // decides, in kernel-name order, so "1-2" comes before "1-10".
        std::sort(node.children.begin(), node.children.end(),
                  [&](platform::DevNode a, platform::DevNode b) {
                      const DeviceNode& left = snapshot->nodes[a];
                      const DeviceNode& right = snapshot->nodes[b];
                      if (left.kind == NodeKind::Disk || right.kind == NodeKind::Disk) {
                          if (left.kind != right.kind) {
                              return left.kind != NodeKind::Disk;
                          }
                      }
                      return KernelNameBefore(BaseName(left.sysPath), BaseName(right.sysPath));
                  });
    }

    // 4. Controllers (lowest bus first) with their merged root hubs, and hubs.
    std::vector<std::pair<std::uint64_t, std::string>> controllerOrder;
    for (const auto& [controller, hubs] : rootHubsOf) {
        // The hubs were sorted by bus during the merge, so the first one holds the controller's
        // lowest bus number.
        controllerOrder.emplace_back(hubs.empty() ? 0 : hubs[0].first, controller);
    }
    std::sort(controllerOrder.begin(), controllerOrder.end());
    for (const auto& [bus, controller] : controllerOrder) {
        // byPath is used instead of the node map because the controllers are known here by path.
        const auto found = byPath.find(controller);
        if (found == byPath.end()) {
            continue;
        }
        const DeviceNode& controllerNode = snapshot->nodes[found->second];
        ControllerInfo info;
        info.node = controllerNode.id;
        info.interfacePath = InterfacePathOf(controllerNode.instanceId, kHostControllerGuid);
        const auto& hubs = rootHubsOf[controller];
        if (!hubs.empty()) {
            if (auto hubNode = byPath.find(hubs[0].second); hubNode != byPath.end()) {
                HubInfo hub;
                hub.node = hubNode->second;
                hub.name = snapshot->nodes[hub.node].hubName;
                // The merged hub lists the ports of its real hubs one after another, lowest bus
                // first. With two ports each on usb1 and usb2 it has four, and the third is port 1
                // of usb2. Each entry keeps the real hub's path, which DeviceAtPort needs.
                for (const auto& [hubBus, hubPath] : hubs) {
                    const std::uint64_t ports = root_.ReadNumber(hubPath + "/maxchild").value_or(0);
                    // The limit of 255 bounds the list whatever maxchild says; a missing maxchild
                    // gives a hub without ports.
                    for (std::uint32_t port = 1; port <= ports && port <= 255; ++port) {
                        hub.ports.push_back({hubPath, port});
                    }
                }
                // Copied before the hub is moved into the snapshot, as the move may leave its name
                // empty.
                info.rootHubName = hub.name;
                snapshot->hubs.push_back(std::move(hub));
            }
        }
        snapshot->controllers.push_back(std::move(info));
    }
    // Hubs that are not root hubs follow after the root hubs. The naming step gives a USB device a
    // hub name just when its class is 0x09, so the name serves as the test here.
    for (const auto& [id, node] : snapshot->nodes) {
        if (node.kind == NodeKind::UsbDevice && !node.hubName.empty()) {
            HubInfo hub;
            hub.node = id;
            hub.name = node.hubName;
            const std::uint64_t ports = root_.ReadNumber(node.sysPath + "/maxchild").value_or(0);
            for (std::uint32_t port = 1; port <= ports && port <= 255; ++port) {
                hub.ports.push_back({node.sysPath, port});
            }
            snapshot->hubs.push_back(std::move(hub));
        }
    }
    return snapshot;
}

} // namespace linuxbackend
