// The bench's USB host controllers, hubs and ports as the hub driver shows
// them, the device tree above every disk, and the registry values read
// alongside. The layout is fixed when the machine is built (usb_topology);
// what is present is asked of the machine on every call, so an unplugged
// device vanishes from every view at once.
#include "platform/sim/usb_model.h"

#include "platform/sim/usb_descriptors.h"
#include "platform/sim/usb_topology.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

using platform::DevNode;
using platform::kNoDevNode;
using platform::UsbConnectionStatus;

constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr std::string_view kDiskEnumKey = "SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum";
constexpr std::string_view kEnumKeyPrefix = "SYSTEM\\CurrentControlSet\\Enum\\";

// The length test comes first, so a text shorter than the prefix is a plain mismatch.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && usb::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// The endpoints a configuration descriptor declares, as open pipes.
std::vector<platform::UsbPipeInfo> PipesOf(const std::vector<std::uint8_t>& configuration) {
    std::vector<platform::UsbPipeInfo> pipes;
    std::size_t at = 0;
    // Every descriptor starts with its length and type, so two bytes must remain before either can
    // be read.
    while (at + 2 <= configuration.size()) {
        const std::size_t length = configuration[at];
        // The bench may supply malformed bytes. A length of 0 would keep the loop on the same spot
        // for ever, and one past the end would read outside the vector; the pipes found so far are
        // kept.
        if (length < 2 || at + length > configuration.size()) {
            break;
        }
        // Type 5 is an endpoint, whose standard part is 7 bytes. Other descriptors, such as the
        // SuperSpeed companion of type 0x30, are stepped over by their own length.
        if (configuration[at + 1] == 5 && length >= 7) {
            platform::UsbPipeInfo pipe;
            std::copy_n(configuration.begin() + static_cast<std::ptrdiff_t>(at), 7,
                        pipe.endpointDescriptor);
            pipes.push_back(pipe);
        }
        at += length;
    }
    return pipes;
}

// Answers the hub driver, device tree and registry queries from one fixed topology plus the
// machine's current state. Port queries go from the handle through HubOf to PortView, and
// Connection then fills in the details. Tree and disk queries pass through NodePresent, so all
// views share one notion of what is plugged in.
class SimUsb final : public UsbModel {
public:
    explicit SimUsb(Machine& machine)
        : machine_(machine), topology_(usb::BuildTopology(machine.bench())) {
        // Registered once both members are set, because ResolveName uses them. The lambda holds
        // `this`, so the object must outlive any name lookup the machine makes through it.
        machine_.SetUsbNameResolver([this](const std::string& path) { return ResolveName(path); });
    }

    // ---- UsbHost ------------------------------------------------------------

    std::vector<std::string> HostControllerPaths() override {
        std::vector<std::string> paths;
        for (const usb::ControllerEntry& controller : topology_.controllers) {
            // A controller without an interface class is left out of the list, yet ResolveName can
            // still open it by its HCD number.
            if (controller.desc->interfaceClass) {
                paths.push_back(controller.interfacePath);
            }
        }
        return paths;
    }

    std::optional<std::string> ControllerDriverKey(platform::Handle handle) override {
        const usb::ControllerEntry* controller = ControllerOf(handle);
        if (controller == nullptr) {
            return std::nullopt;
        }
        return controller->driverKey;
    }

    std::optional<std::string> RootHubName(platform::Handle handle) override {
        const usb::ControllerEntry* controller = ControllerOf(handle);
        // A negative index means the controller has no root hub, and must be caught before Hub()
        // uses it as a subscript.
        if (controller == nullptr || controller->rootHub < 0) {
            return std::nullopt;
        }
        return Hub(controller->rootHub).desc->name;
    }

    std::optional<platform::UsbHubInformation> HubInformation(platform::Handle handle) override {
        const usb::HubEntry* hub = HubOf(handle);
        if (hub == nullptr) {
            return std::nullopt;
        }
        platform::UsbHubInformation info;
        info.numberOfPorts = static_cast<std::uint8_t>(hub->ports.size());
        // A hub with no device entry of its own takes the SuperSpeed form. Otherwise the device's
        // bcdUsb decides, and a missing description means the older form.
        const bool superSpeed = hub->device < 0 || (Device(hub->device).desc != nullptr &&
                                                    Device(hub->device).desc->bcdUsb >= 0x0300);
        if (superSpeed) {
            // The first two bytes are length and type: 12 and 0x2A for SuperSpeed, 9 and 0x29
            // otherwise. The port count follows and must match numberOfPorts. The 50 is the
            // power-on delay in 2 ms units, so 100 ms.
            info.hubDescriptor = {12, 0x2A, info.numberOfPorts, 0x09, 0, 50, 100, 0, 0, 0, 0, 0};
        } else {
            info.hubDescriptor = {9, 0x29, info.numberOfPorts, 0x09, 0, 50, 100, 0, 0xFF};
        }
        info.busPowered = false;
        return info;
    }

    std::optional<platform::UsbConnectionInfoEx> ConnectionInfoEx(platform::Handle handle,
                                                                  std::uint32_t port) override {
        const auto view = PortView(handle, port);
        if (!view) {
            return std::nullopt;
        }
        // Only this request fails for such a device. ConnectionInfo has no such test and still
        // answers for the same port, so a caller can fall back to it.
        if (view->device != nullptr && view->device->desc != nullptr &&
            view->device->desc->legacyConnectionInfoOnly) {
            return std::nullopt; // the hub driver knows only the older request
        }
        return Connection(*view, port);
    }

    std::optional<platform::UsbConnectionInfo> ConnectionInfo(platform::Handle handle,
                                                              std::uint32_t port) override {
        const auto view = PortView(handle, port);
        if (!view) {
            return std::nullopt;
        }
        // The older reply is derived from the extended one, so the two can never disagree about a
        // port.
        const platform::UsbConnectionInfoEx ex = Connection(*view, port);
        platform::UsbConnectionInfo info;
        info.connectionIndex = ex.connectionIndex;
        info.deviceDescriptor = ex.deviceDescriptor;
        info.currentConfigurationValue = ex.currentConfigurationValue;
        // The older structure can only tell low speed from the rest. Connection returns before it
        // sets a speed when nothing is connected, so the status has to be checked as well.
        info.lowSpeed =
            ex.connectionStatus == UsbConnectionStatus::DeviceConnected && ex.speed == 0;
        info.deviceIsHub = ex.deviceIsHub;
        info.deviceAddress = ex.deviceAddress;
        info.numberOfOpenPipes = ex.numberOfOpenPipes;
        info.connectionStatus = ex.connectionStatus;
        info.pipes = ex.pipes;
        return info;
    }

    std::optional<std::string> ConnectionDriverKey(platform::Handle handle,
                                                   std::uint32_t port) override {
        const auto view = PortView(handle, port);
        // Only an empty port is refused. A device that is present but in some other state, such as
        // a failed enumeration, still yields its driver key, unlike in DescriptorRequest.
        if (!view || view->device == nullptr ||
            view->status == UsbConnectionStatus::NoDeviceConnected) {
            return std::nullopt;
        }
        return view->device->driverKey;
    }

    std::optional<std::string> ConnectionHubName(platform::Handle handle,
                                                 std::uint32_t port) override {
        const auto view = PortView(handle, port);
        // PortView resets hub to -1 when the device is gone, so an unplugged hub is not named
        // here.
        if (!view || view->hub < 0 || view->status != UsbConnectionStatus::DeviceConnected) {
            return std::nullopt;
        }
        return Hub(view->hub).desc->name;
    }

    std::optional<std::size_t> DescriptorRequest(platform::Handle handle,
                                                 std::span<std::uint8_t> block) override {
        // The block opens with a 4-byte port number and the 8-byte USB setup packet; the reply
        // data is written behind them in the same buffer.
        if (block.size() < 12) {
            return std::nullopt;
        }
        // The port number is little-endian, so 03 00 00 00 is port 3. The casts keep the top byte
        // from being shifted into the sign bit of an int.
        const std::uint32_t port = static_cast<std::uint32_t>(block[0]) |
                                   (static_cast<std::uint32_t>(block[1]) << 8) |
                                   (static_cast<std::uint32_t>(block[2]) << 16) |
                                   (static_cast<std::uint32_t>(block[3]) << 24);
        const auto view = PortView(handle, port);
        if (!view || view->device == nullptr ||
            view->status != UsbConnectionStatus::DeviceConnected) {
            return std::nullopt;
        }
        const usb::DeviceEntry& device = *view->device;
        if (device.desc != nullptr) {
            // The fault is asked for only once the port is known to hold a connected device, so a
            // request refused earlier does not use one up. Whatever its kind, a fault ends the
            // request without data; "vanish" also unplugs the device, and later calls find the
            // port empty.
            if (const auto fault = machine_.TakeFault("usb:" + device.desc->id, "descriptor")) {
                if (fault->kind == "vanish") {
                    machine_.Unplug(device.desc->id);
                }
                return std::nullopt;
            }
        }
        // wValue is little-endian with the type in its high byte: 02 at offset 6 and 03 at offset
        // 7 ask for string 2. Language and wLength follow in the same byte order.
        const std::uint8_t index = block[6];
        const std::uint8_t type = block[7];
        const auto language = static_cast<std::uint16_t>(block[8] | (block[9] << 8));
        const auto wLength = static_cast<std::uint16_t>(block[10] | (block[11] << 8));

        std::optional<std::vector<std::uint8_t>> reply;
        switch (type) {
        case 1:
            reply = usb::DeviceDescriptorBytes(usb::DeviceDescriptorOf(device));
            break;
        case 2:
            reply = usb::ConfigurationDescriptorOf(device, index);
            break;
        case 3:
            reply = usb::StringDescriptorOf(device, index, language);
            break;
        default:
            break;
        }
        if (!reply) {
            return std::nullopt; // the device stalls
        }
        const std::span<std::uint8_t> data = block.subspan(12);
        // The reply is cut to what was asked for and to the room left, whichever is smaller. An
        // 18-byte device descriptor asked for with wLength 8 copies 8 bytes and returns 20, since
        // the count includes the 12-byte header.
        const std::size_t n =
            std::min({reply->size(), data.size(), static_cast<std::size_t>(wLength)});
        std::copy_n(reply->begin(), n, data.begin());
        return 12 + n;
    }

    // ---- DeviceTree ---------------------------------------------------------

    std::optional<std::vector<platform::DiskInterface>> DiskInterfaces() override {
        std::vector<platform::DiskInterface> interfaces;
        for (const usb::DiskEntry* disk : PresentDisks()) {
            interfaces.push_back({disk->interfacePath, disk->node});
        }
        return interfaces;
    }

    // Node numbers start at 1 and node n is stored at nodes[n - 1], so the first node is the root.
    DevNode Root() override { return topology_.nodes.empty() ? kNoDevNode : 1; }

    DevNode Parent(DevNode node) override {
        const usb::TreeNode* n = PresentNode(node);
        return n == nullptr ? kNoDevNode : n->parent;
    }

    DevNode FirstChild(DevNode node) override {
        const usb::TreeNode* n = PresentNode(node);
        if (n == nullptr) {
            return kNoDevNode;
        }
        // Absent children are passed over here and in NextSibling, so a walk that uses the two
        // together meets present nodes only.
        for (const DevNode child : n->children) {
            if (NodePresent(child)) {
                return child;
            }
        }
        return kNoDevNode;
    }

    DevNode NextSibling(DevNode node) override {
        const usb::TreeNode* n = PresentNode(node);
        // An absent node and one without a parent, such as the root, both end up with a null
        // parent and so have no sibling.
        const usb::TreeNode* parent = n == nullptr ? nullptr : topology_.Node(n->parent);
        if (parent == nullptr) {
            return kNoDevNode;
        }
        const auto& siblings = parent->children;
        auto at = std::find(siblings.begin(), siblings.end(), node);
        // Steps past the node itself before the first test. This relies on the node being listed
        // among its parent's children, as find would otherwise return the end.
        for (++at; at < siblings.end(); ++at) {
            if (NodePresent(*at)) {
                return *at;
            }
        }
        return kNoDevNode;
    }

    std::optional<platform::PropertyValue> Property(DevNode node,
                                                    platform::DevProperty property) override {
        const usb::TreeNode* n = PresentNode(node);
        if (n == nullptr) {
            return std::nullopt;
        }
        platform::PropertyValue value;
        switch (property) {
        case platform::DevProperty::Service:
            value.text = n->service;
            break;
        case platform::DevProperty::HardwareId:
            // front() below needs at least one id. This case fills both the list and, with its
            // first entry, the plain text, and returns without reaching the shared check for empty
            // text.
            if (n->hardwareIds.empty()) {
                return std::nullopt;
            }
            value.type = platform::ValueType::MultiString;
            value.texts = n->hardwareIds;
            value.text = n->hardwareIds.front();
            return value;
        case platform::DevProperty::Driver:
            value.text = n->driverKey;
            break;
        case platform::DevProperty::DeviceObjectName:
            value.text = n->objectName;
            break;
        }
        // An empty string in the tree means the node lacks the property, so callers never receive
        // an empty service, driver or object name.
        if (value.text.empty()) {
            return std::nullopt;
        }
        return value;
    }

    std::optional<std::string> InstanceId(DevNode node) override {
        const usb::TreeNode* n = PresentNode(node);
        if (n == nullptr) {
            return std::nullopt;
        }
        return n->instanceId;
    }

    std::vector<DevNode> UsbClassDevices() override {
        std::vector<DevNode> devices;
        for (DevNode node = 1; node <= topology_.nodes.size(); ++node) {
            if (topology_.nodes[node - 1].usbClass && NodePresent(node)) {
                devices.push_back(node);
            }
        }
        return devices;
    }

    bool RemoveDevice(DevNode node) override {
        const usb::TreeNode* n = PresentNode(node);
        // Only nodes that name a removable device can be ejected. Unplugging that device also
        // hides everything below it, because NodePresent checks all ancestors.
        if (n == nullptr || n->removableDevice.empty()) {
            return false;
        }
        return machine_.Unplug(n->removableDevice);
    }

    // ---- Registry -----------------------------------------------------------

    std::optional<platform::PropertyValue> ReadValue(std::string_view key,
                                                     std::string_view valueName) override {
        if (usb::EqualsNoCase(key, kDiskEnumKey)) {
            const auto disks = PresentDisks();
            platform::PropertyValue value;
            if (usb::EqualsNoCase(valueName, "Count")) {
                value.type = platform::ValueType::Dword;
                value.dword = static_cast<std::uint32_t>(disks.size());
                return value;
            }
            // The value names are positions among the present disks, not drive numbers: with
            // drives 1 and 4 present, Count is 2 and the values are "0" and "1". Any other name
            // finds nothing.
            for (std::size_t i = 0; i < disks.size(); ++i) {
                if (valueName == std::to_string(i)) {
                    value.text = disks[i]->instanceId;
                    return value;
                }
            }
            return std::nullopt;
        }
        if (StartsWithNoCase(key, kEnumKeyPrefix) &&
            usb::EqualsNoCase(valueName, "ParentIdPrefix")) {
            // Device keys stay in the registry after the device is gone.
            const std::string_view instanceId = key.substr(kEnumKeyPrefix.size());
            for (const usb::DeviceEntry& device : topology_.devices) {
                if (device.parentIdPrefix && usb::EqualsNoCase(device.instanceId, instanceId)) {
                    platform::PropertyValue value;
                    value.text = *device.parentIdPrefix;
                    return value;
                }
            }
        }
        return std::nullopt;
    }

private:
    // A snapshot of one port for a single call. The device pointer refers into topology_ and is
    // null for an empty port; hub is an index, or -1 when no hub hangs on the port.
    struct PortState {
        const usb::DeviceEntry* device = nullptr; // present device on the port, if any
        int hub = -1;
        UsbConnectionStatus status = UsbConnectionStatus::NoDeviceConnected;
    };

    // Hub and Device do no range check. Negative indices mean "none" in the topology, so callers
    // test for them first.
    const usb::HubEntry& Hub(int index) const {
        return topology_.hubs[static_cast<std::size_t>(index)];
    }
    const usb::DeviceEntry& Device(int index) const {
        return topology_.devices[static_cast<std::size_t>(index)];
    }

    bool NodePresent(DevNode node) const {
        // Climbs from the node to the root and fails at the first absent ancestor. When a hub is
        // unplugged, a disk behind it disappears too, although the disk's own state has not
        // changed.
        for (const usb::TreeNode* n = topology_.Node(node); n != nullptr;
             n = topology_.Node(n->parent)) {
            // A node without a presence id cannot be unplugged by itself and depends on its
            // ancestors alone.
            if (n->presenceId.empty()) {
                continue;
            }
            const bool present = n->presenceIsDisk ? machine_.FindDisk(n->presenceId) != nullptr
                                                   : machine_.IsPresent(n->presenceId);
            if (!present) {
                return false;
            }
        }
        // An unknown node number never enters the loop, so it has to be turned down here.
        return topology_.Node(node) != nullptr;
    }

    const usb::TreeNode* PresentNode(DevNode node) const {
        return NodePresent(node) ? topology_.Node(node) : nullptr;
    }

    // A hub with no device entry has nothing that could be unplugged, so it counts as present.
    bool HubPresent(const usb::HubEntry& hub) const {
        return hub.device < 0 || NodePresent(Device(hub.device).node);
    }

    // Present disks in physical-drive order.
    std::vector<const usb::DiskEntry*> PresentDisks() const {
        std::vector<std::pair<int, const usb::DiskEntry*>> numbered;
        for (const usb::DiskEntry& disk : topology_.disks) {
            Disk* d = machine_.FindDisk(disk.desc->id);
            // Both tests are needed: the machine must know the disk, and each device above it must
            // still be plugged in.
            if (d != nullptr && NodePresent(disk.node)) {
                numbered.emplace_back(d->physicalNumber(), &disk);
            }
        }
        // The topology's order need not follow the drive numbers, while DiskInterfaces and the
        // Disk\Enum values both depend on this order.
        std::sort(numbered.begin(), numbered.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<const usb::DiskEntry*> disks;
        for (const auto& entry : numbered) {
            disks.push_back(entry.second);
        }
        return disks;
    }

    const usb::ControllerEntry* ControllerOf(platform::Handle handle) const {
        const auto target = machine_.Resolve(handle);
        // A handle opened for a disk or hub is not accepted here. For a controller, usbName holds
        // the bench id that ResolveName stored; for a hub it holds the hub's name.
        if (!target || target->kind != Machine::HandleTarget::Kind::Controller) {
            return nullptr;
        }
        for (const usb::ControllerEntry& controller : topology_.controllers) {
            if (controller.desc->id == target->usbName) {
                return &controller;
            }
        }
        return nullptr;
    }

    const usb::HubEntry* HubOf(platform::Handle handle) const {
        const auto target = machine_.Resolve(handle);
        if (!target || target->kind != Machine::HandleTarget::Kind::Hub) {
            return nullptr;
        }
        for (const usb::HubEntry& hub : topology_.hubs) {
            if (hub.desc->name == target->usbName) {
                // Presence is tested again on each use, so a handle opened before the hub was
                // unplugged stops answering.
                return HubPresent(hub) ? &hub : nullptr;
            }
        }
        return nullptr;
    }

    // What a hub's port shows now: an unplugged device leaves the port empty.
    std::optional<PortState> PortView(platform::Handle handle, std::uint32_t port) const {
        const usb::HubEntry* hub = HubOf(handle);
        // Ports are numbered from 1. Port 0 must be refused before the subtraction below, where it
        // would wrap to a huge index.
        if (hub == nullptr || port == 0 || port > hub->ports.size()) {
            return std::nullopt;
        }
        const usb::PortEntry& entry = hub->ports[port - 1];
        PortState state;
        state.status = entry.status;
        state.hub = entry.hub;
        // Without a device entry the port keeps the status the topology gave it. With one, the
        // device's presence decides whether that status and the hub index still hold.
        if (entry.device >= 0) {
            const usb::DeviceEntry& device = Device(entry.device);
            if (NodePresent(device.node)) {
                state.device = &device;
            } else {
                state.status = UsbConnectionStatus::NoDeviceConnected;
                state.hub = -1;
            }
        }
        return state;
    }

    platform::UsbConnectionInfoEx Connection(const PortState& state, std::uint32_t port) const {
        platform::UsbConnectionInfoEx info;
        info.connectionIndex = port;
        info.connectionStatus = state.status;
        if (state.status != UsbConnectionStatus::DeviceConnected || state.device == nullptr) {
            // Nothing enumerated: the hub driver reports a zeroed descriptor.
            info.deviceDescriptor = platform::UsbDeviceDescriptor{};
            info.deviceDescriptor.bLength = 0;
            info.deviceDescriptor.bDescriptorType = 0;
            return info;
        }
        const usb::DeviceEntry& device = *state.device;
        info.deviceDescriptor = usb::DeviceDescriptorOf(device);
        info.currentConfigurationValue = 1;
        // A device without a description reports speed 2, high speed, which fits the bcdUSB of
        // 0x0200 it gets in DeviceDescriptorOf.
        info.speed = device.desc != nullptr ? device.desc->speed : 2;
        info.deviceIsHub = state.hub >= 0;
        info.deviceAddress = device.address;
        // The pipes come from the same bytes DescriptorRequest would send, so a raw configuration
        // from the bench changes both. Built storage yields two pipes, a built hub one.
        if (const auto configuration = usb::ConfigurationDescriptorOf(device, 0)) {
            info.pipes = PipesOf(*configuration);
        }
        info.numberOfOpenPipes = static_cast<std::uint32_t>(info.pipes.size());
        return info;
    }

    // The names the machine's Storage::Open hands to this part.
    std::optional<Machine::HandleTarget> ResolveName(const std::string& path) const {
        using Kind = Machine::HandleTarget::Kind;
        Machine::HandleTarget target;
        if (StartsWithNoCase(path, kDevicePrefix)) {
            const std::string_view name = std::string_view(path).substr(kDevicePrefix.size());
            // Exactly one digit is accepted, HCD0 to HCD9. HCD10 has five characters and is looked
            // up as a hub name instead, while an unassigned digit fails at once.
            if (name.size() == 4 && StartsWithNoCase(name, "HCD") && name[3] >= '0' &&
                name[3] <= '9') {
                const int number = name[3] - '0';
                for (const usb::ControllerEntry& controller : topology_.controllers) {
                    if (controller.desc->fixedNumber == number) {
                        target.kind = Kind::Controller;
                        target.usbName = controller.desc->id;
                        return target;
                    }
                }
                return std::nullopt;
            }
            for (const usb::HubEntry& hub : topology_.hubs) {
                if (usb::EqualsNoCase(name, hub.desc->name)) {
                    // Opening fails both for a hub the bench marks as unopenable and for one that
                    // is not there at the moment.
                    if (hub.desc->openFails || !HubPresent(hub)) {
                        return std::nullopt;
                    }
                    target.kind = Kind::Hub;
                    // Stores the hub's own spelling, not the caller's: the lookup here ignores
                    // case, but HubOf compares names exactly.
                    target.usbName = hub.desc->name;
                    return target;
                }
            }
            return std::nullopt;
        }
        for (const usb::ControllerEntry& controller : topology_.controllers) {
            if (controller.desc->interfaceClass &&
                usb::EqualsNoCase(path, controller.interfacePath)) {
                target.kind = Kind::Controller;
                target.usbName = controller.desc->id;
                return target;
            }
        }
        for (const usb::DiskEntry& disk : topology_.disks) {
            if (usb::EqualsNoCase(path, disk.interfacePath)) {
                Disk* d = machine_.FindDisk(disk.desc->id);
                // A known path is not enough; the disk must be reachable now. The target carries a
                // plain pointer to the machine's disk and does not own it.
                if (d == nullptr || !NodePresent(disk.node)) {
                    return std::nullopt;
                }
                target.kind = Kind::Disk;
                target.disk = d;
                return target;
            }
        }
        return std::nullopt;
    }

    Machine& machine_;
    // Never changed after construction, so the entry pointers that the helpers return stay valid
    // for the life of this object, even after a device is unplugged.
    const usb::Topology topology_;
};

} // namespace

// The caller owns the model, which keeps a reference to the machine, so the machine must live at
// least as long. Creating the model also installs its name resolver in the machine.
std::unique_ptr<UsbModel> UsbModel::Create(Machine& machine) {
    return std::make_unique<SimUsb>(machine);
}

} // namespace sim
