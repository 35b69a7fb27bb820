// The USB topology walk and the descriptor and string requests it sends.
#include "usb/enum.h"

#include "platform/platform.h"
#include "usb/scoped_handle.h"
#include "usb/usb_text.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr std::uint8_t kConfigurationDescriptorType = 2;
constexpr std::uint8_t kStringDescriptorType = 3;
constexpr std::uint8_t kInterfaceDescriptorType = 4;
constexpr std::size_t kConfigurationHeadLength = 9;
// The largest value the one-byte bLength can state, so one request has room for any string
// descriptor.
constexpr std::size_t kStringDataLength = 255;

// The span does not check its bounds: the caller makes sure that at + 1 lies inside. The bytes 20
// 00 (hex) give 32.
std::uint16_t ReadLe16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

void WriteLe16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value & 0xFF);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// A zero-filled request block: the header for `port` and the setup packet
// (bmRequest and bRequest left 0 for the hub driver), then `dataLength` bytes.
std::vector<std::uint8_t> MakeDescriptorRequest(std::uint32_t port, std::uint16_t wValue,
                                                std::uint16_t wIndex, std::uint16_t dataLength) {
    // The header must have room for the 12 bytes laid out here: the port in 0 to 3, the two
    // request bytes left at 0 in 4 and 5, then wValue, wIndex and the data length, all low byte
    // first.
    std::vector<std::uint8_t> block(kDescriptorRequestHeaderSize + dataLength, 0);
    block[0] = static_cast<std::uint8_t>(port & 0xFF);
    block[1] = static_cast<std::uint8_t>((port >> 8) & 0xFF);
    block[2] = static_cast<std::uint8_t>((port >> 16) & 0xFF);
    block[3] = static_cast<std::uint8_t>((port >> 24) & 0xFF);
    WriteLe16(block, 6, wValue);
    WriteLe16(block, 8, wIndex);
    WriteLe16(block, 10, dataLength);
    return block;
}

// wTotalLength of the configuration descriptor at the start of a block's data area.
std::uint16_t BlockTotalLength(std::span<const std::uint8_t> block) {
    // Needs at least 4 data bytes behind the header; GetConfigurationDescriptor passes only blocks
    // with 9 or more.
    return ReadLe16(block, kDescriptorRequestHeaderSize + 2);
}

} // namespace

// ---------------------------------------------------------------------------
// Descriptor and string requests

std::span<const std::uint8_t> ConfigurationDescriptorOf(const UsbConfigurationBlock& block) {
    // The result is a view into the block and is good only while the block lives unchanged. A
    // block shorter than the header gives an empty view.
    if (block.size() < kDescriptorRequestHeaderSize) {
        return {};
    }
    return std::span<const std::uint8_t>(block).subspan(kDescriptorRequestHeaderSize);
}

std::optional<UsbConfigurationBlock> GetConfigurationDescriptor(platform::Handle hub,
                                                                std::uint32_t port,
                                                                std::uint8_t configurationIndex) {
    auto& usb = platform::Current().usbHost();
    // The descriptor type goes in the high byte and the index in the low one: configuration 0
    // gives 0x0200.
    const auto wValue =
        static_cast<std::uint16_t>((kConfigurationDescriptorType << 8) | configurationIndex);

    // First the 9-byte head, for wTotalLength.
    std::vector<std::uint8_t> head = MakeDescriptorRequest(
        port, wValue, 0, static_cast<std::uint16_t>(kConfigurationHeadLength));
    const auto headReturned = usb.DescriptorRequest(hub, head);
    // The returned count includes the request header, so it is compared with the whole block and
    // not with the 9 bytes asked for.
    if (!headReturned || *headReturned != head.size()) {
        return std::nullopt;
    }
    const std::uint16_t totalLength = BlockTotalLength(head);
    // A total below the head's own 9 bytes is malformed. With 0 the second block would have no
    // data area, and reading wTotalLength from it would run past the end.
    if (totalLength < kConfigurationHeadLength) {
        return std::nullopt;
    }

    // Then all of it.
    UsbConfigurationBlock block = MakeDescriptorRequest(port, wValue, 0, totalLength);
    const auto returned = usb.DescriptorRequest(hub, block);
    // The length is checked again because the two requests are separate and the device may answer
    // differently the second time. If the head said 32, the full reply must bring the header plus
    // 32 bytes and say 32 again.
    if (!returned || *returned != block.size() || BlockTotalLength(block) != totalLength) {
        return std::nullopt;
    }
    return block;
}

// Steps from descriptor to descriptor by bLength and collects string indexes in order, zeros and
// repeats included; the callers skip the zeros. In a 32-byte configuration with one interface and
// two 7-byte endpoints, the walk stops at 0, 9, 18 and 25 and takes bytes 6 and 17. A malformed
// descriptor ends the walk, and what was collected before it is kept.
std::vector<std::uint8_t> ConfigurationStringIndexes(std::span<const std::uint8_t> configuration) {
    std::vector<std::uint8_t> indexes;
    if (configuration.size() < 4) {
        return indexes; // not even wTotalLength
    }
    // The walk never leaves the bytes that are there, whatever wTotalLength says.
    const std::size_t end = std::min<std::size_t>(ReadLe16(configuration, 2), configuration.size());
    std::size_t position = 0;
    // Guarantees that the length and type bytes can be read. A final descriptor of just two bytes
    // is not visited, and it could hold no string index.
    while (position + 2 < end) {
        const std::size_t length = configuration[position];
        const std::uint8_t type = configuration[position + 1];
        if (length == 0 || position + length > end) {
            break; // a zero length would never advance
        }
        if (type == kConfigurationDescriptorType) {
            // Together with the bounds test above, the exact length makes byte 6 certain to be
            // present.
            if (length != 9) {
                break;
            }
            indexes.push_back(configuration[position + 6]); // iConfiguration
        } else if (type == kInterfaceDescriptorType) {
            // In both accepted lengths iInterface is byte 8, so the same read below serves for
            // each.
            if (length != 9 && length != 11) {
                break;
            }
            indexes.push_back(configuration[position + 8]); // iInterface
        }
        position += length;
    }
    return indexes;
}

// Decides whether a device is asked for strings at all; EnumeratePorts sends no string request
// when this is false. The configuration is walked only when the three device indexes are all 0.
bool HasStringDescriptors(const platform::UsbDeviceDescriptor& device,
                          std::span<const std::uint8_t> configuration) {
    if (device.iManufacturer != 0 || device.iProduct != 0 || device.iSerialNumber != 0) {
        return true;
    }
    const auto indexes = ConfigurationStringIndexes(configuration);
    return std::any_of(indexes.begin(), indexes.end(), [](std::uint8_t i) { return i != 0; });
}

std::optional<UsbStringEntry> StringEntryFromReply(std::span<const std::uint8_t> block,
                                                   std::size_t returned, std::uint8_t index,
                                                   std::uint16_t languageId) {
    // At least bLength and bDescriptorType must have come, inside the block.
    if (returned < kDescriptorRequestHeaderSize + 2 || returned > block.size()) {
        return std::nullopt;
    }
    const std::uint8_t length = block[kDescriptorRequestHeaderSize];
    const std::uint8_t type = block[kDescriptorRequestHeaderSize + 1];
    // bLength must account for exactly the bytes that came: a three-letter string has 2 + 3 * 2 =
    // 8, so the count must be the header plus 8. An odd length would cut a UTF-16 unit in half. A
    // reply of 2 bytes passes and gives an entry without text.
    if (type != kStringDescriptorType || length != returned - kDescriptorRequestHeaderSize ||
        length % 2 != 0) {
        return std::nullopt;
    }
    UsbStringEntry entry;
    entry.index = index;
    entry.languageId = languageId;
    const auto descriptor = block.subspan(kDescriptorRequestHeaderSize, length);
    // Copied, so the entry does not depend on the request block, which ends with
    // GetStringDescriptor.
    entry.descriptor.assign(descriptor.begin(), descriptor.end());
    return entry;
}

std::optional<UsbStringEntry> GetStringDescriptor(platform::Handle hub, std::uint32_t port,
                                                  std::uint8_t index, std::uint16_t languageId) {
    const auto wValue = static_cast<std::uint16_t>((kStringDescriptorType << 8) | index);
    std::vector<std::uint8_t> block = MakeDescriptorRequest(
        port, wValue, languageId, static_cast<std::uint16_t>(kStringDataLength));
    // A short reply is normal here, because 255 bytes are asked for whatever the string's length.
    // The count is therefore checked against bLength, not against the block size as for
    // configurations.
    const auto returned = platform::Current().usbHost().DescriptorRequest(hub, block);
    if (!returned) {
        return std::nullopt;
    }
    return StringEntryFromReply(block, *returned, index, languageId);
}

namespace {

// String `index` in every language of the list, in list order, appended.
void AppendInAllLanguages(platform::Handle hub, std::uint32_t port, std::uint8_t index,
                          const std::vector<std::uint16_t>& languages, UsbStringList& list) {
    // A language whose request fails is left out and the others are still tried. An empty language
    // list adds nothing.
    for (const std::uint16_t language : languages) {
        if (auto entry = GetStringDescriptor(hub, port, index, language)) {
            list.push_back(std::move(*entry));
        }
    }
}

} // namespace

std::optional<UsbStringList> GetAllStrings(platform::Handle hub, std::uint32_t port,
                                           const platform::UsbDeviceDescriptor& device,
                                           std::span<const std::uint8_t> configuration) {
    // String 0 is the list of language identifiers. Without it there is no language to ask in, so
    // the whole result is none, not an empty list.
    auto languageList = GetStringDescriptor(hub, port, 0, 0);
    if (!languageList) {
        return std::nullopt;
    }
    std::vector<std::uint16_t> languages;
    const auto bString = languageList->bString();
    // Two bytes make one identifier: 09 04 (hex) becomes 0x0409. A single byte left at the end is
    // ignored.
    for (std::size_t at = 0; at + 1 < bString.size(); at += 2) {
        languages.push_back(ReadLe16(bString, at));
    }

    UsbStringList list;
    // Moved only after the languages have been read from its bytes. It stays in the list under
    // index 0, which FindStringEntry never searches for.
    list.push_back(std::move(*languageList));
    for (const std::uint8_t index : {device.iManufacturer, device.iProduct, device.iSerialNumber}) {
        if (index != 0) {
            AppendInAllLanguages(hub, port, index, languages, list);
        }
    }
    // An index shared by several interfaces is requested and listed again for each of them; a
    // lookup takes the first entry, so repeats do no harm there.
    for (const std::uint8_t index : ConfigurationStringIndexes(configuration)) {
        if (index != 0) {
            AppendInAllLanguages(hub, port, index, languages, list);
        }
    }
    return list;
}

// ---------------------------------------------------------------------------
// The topology picture

UsbTreeNode::~UsbTreeNode() {
    // Takes the chain apart in a loop. Left to the default, each node would destroy the next from
    // inside its own destructor, and a long list would nest that many calls deep.
    std::unique_ptr<UsbTreeNode> rest = std::move(next);
    while (rest) {
        rest = std::move(rest->next);
    }
}

UsbTreeController::~UsbTreeController() {
    // The same loop for the chain of controllers; each one releases its own nodes as it goes.
    std::unique_ptr<UsbTreeController> rest = std::move(next);
    while (rest) {
        rest = std::move(rest->next);
    }
}

// Adds at the tail without walking the list, so nodes keep the order in which they were found. The
// raw pointer is taken first because the move empties the parameter. The reference stays valid as
// long as the controller keeps the node.
UsbTreeNode& UsbTreeController::Append(std::unique_ptr<UsbTreeNode> node) {
    UsbTreeNode* added = node.get();
    if (lastNode_ == nullptr) {
        nodes = std::move(node);
    } else {
        lastNode_->next = std::move(node);
    }
    lastNode_ = added;
    return *added;
}

UsbTree::UsbTree() = default;

UsbTree::~UsbTree() {
    Clear();
}

void UsbTree::Clear() {
    controllers.reset();
    // Must be reset together with the list, or the next AppendController would link through a
    // destroyed controller.
    lastController_ = nullptr;
}

// Destroys the old picture before the new walk, so pointers to controllers or nodes taken earlier
// must not be used after this call.
void UsbTree::Rebuild() {
    Clear();
    EnumerateHostControllers();
}

UsbTreeController* UsbTree::FirstController() const {
    return controllers.get();
}

UsbTreeController& UsbTree::AppendController(std::unique_ptr<UsbTreeController> controller) {
    UsbTreeController* added = controller.get();
    if (lastController_ == nullptr) {
        controllers = std::move(controller);
    } else {
        lastController_->next = std::move(controller);
    }
    lastController_ = added;
    return *added;
}

platform::UsbConnectionInfoEx ConnectionInfoFromLegacy(const platform::UsbConnectionInfo& legacy) {
    platform::UsbConnectionInfoEx info;
    info.connectionIndex = legacy.connectionIndex;
    info.deviceDescriptor = legacy.deviceDescriptor;
    info.currentConfigurationValue = legacy.currentConfigurationValue;
    // The older reply has only a low-speed flag, so whatever is not low speed reads as 1, faster
    // devices included.
    info.speed = legacy.lowSpeed ? 0 : 1;
    info.deviceIsHub = legacy.deviceIsHub;
    info.deviceAddress = legacy.deviceAddress;
    info.numberOfOpenPipes = legacy.numberOfOpenPipes;
    info.connectionStatus = legacy.connectionStatus;
    info.pipes = legacy.pipes;
    return info;
}

namespace {

// Names whose reply holds nothing but the terminator count as no name.
std::optional<std::string> NonEmpty(std::optional<std::string> name) {
    if (name && name->empty()) {
        return std::nullopt;
    }
    return name;
}

} // namespace

void UsbTree::EnumerateHostControllers() {
    // Controllers by their fixed names, then through the interface class; a
    // controller both ways reach is entered once (by its driver key).
    for (int number = 0; number <= 9; ++number) {
        const std::string path = "\\\\.\\HCD" + std::to_string(number);
        ScopedHandle controller(path, UsbDriverOpenOptions());
        if (controller) {
            EnumerateHostController(controller.get());
        }
    }
    for (const std::string& path : platform::Current().usbHost().HostControllerPaths()) {
        ScopedHandle controller(path, UsbDriverOpenOptions());
        if (controller) {
            EnumerateHostController(controller.get());
        }
    }
}

void UsbTree::EnumerateHostController(platform::Handle controllerHandle) {
    auto& usb = platform::Current().usbHost();
    const auto driverKey = NonEmpty(usb.ControllerDriverKey(controllerHandle));
    // The driver key is what tells controllers apart; one without a key could be entered twice, so
    // it is left out.
    if (!driverKey) {
        return;
    }
    for (const UsbTreeController* known = controllers.get(); known != nullptr;
         known = known->next.get()) {
        if (known->info.driverKey == *driverKey) { // byte-wise, letter case counts
            return;
        }
    }
    auto added = std::make_unique<UsbTreeController>();
    added->info.kind = UsbNodeInfo::kHostController;
    added->info.driverKey = *driverKey;
    UsbTreeController& controller = AppendController(std::move(added));

    const auto rootHubName = usb.RootHubName(controllerHandle);
    if (!rootHubName) {
        return; // the controller stays, without nodes
    }
    // The root hub is tier 0. Having no connection information is what marks it as a root hub in
    // EnumerateHub.
    EnumerateHub(controller, *rootHubName, 0, std::nullopt, std::nullopt, std::nullopt);
}

// Adds a node for the hub and then, through EnumeratePorts, everything below it; the two call each
// other for nested hubs. The list is thus flat and in walk order, with a hub ahead of its ports. A
// hub that cannot be opened or gives no information leaves neither a node nor anything below it.
void UsbTree::EnumerateHub(UsbTreeController& controller, const std::string& hubName, int tier,
                           std::optional<platform::UsbConnectionInfoEx> connection,
                           std::optional<UsbConfigurationBlock> configuration,
                           std::optional<UsbStringList> strings) {
    ScopedHandle hub("\\\\.\\" + hubName, UsbDriverOpenOptions());
    if (!hub) {
        return;
    }
    auto nodeInformation = platform::Current().usbHost().HubInformation(hub.get());
    if (!nodeInformation) {
        return;
    }
    auto node = std::make_unique<UsbTreeNode>();
    // Hubs stand outside the device numbering, which EnumeratePorts gives to port nodes alone.
    node->deviceNumber = -1;
    node->connected = 0;
    node->info.kind = connection ? UsbNodeInfo::kExternalHub : UsbNodeInfo::kRootHub;
    node->info.hubName = hubName;
    node->info.nodeInformation = std::move(nodeInformation);
    if (connection) {
        node->info.connection = std::move(connection);
        node->info.configuration = std::move(configuration);
        node->info.strings = std::move(strings);
    }
    // Read before the move below, after which node is null.
    const std::uint32_t portCount = node->info.nodeInformation->numberOfPorts;
    controller.Append(std::move(node));
    EnumeratePorts(controller, hub.get(), portCount, tier);
}

void UsbTree::EnumeratePorts(UsbTreeController& controller, platform::Handle hub,
                             std::uint32_t portCount, int tier) {
    auto& usb = platform::Current().usbHost();
    // Ports are numbered from 1 to portCount inclusive. A port that answers neither form of the
    // connection query gets no node and uses up no number.
    for (std::uint32_t port = 1; port <= portCount; ++port) {
        std::optional<platform::UsbConnectionInfoEx> connection = usb.ConnectionInfoEx(hub, port);
        if (!connection) {
            const auto legacy = usb.ConnectionInfo(hub, port);
            if (!legacy) {
                continue;
            }
            connection = ConnectionInfoFromLegacy(*legacy);
        }
        const auto status = connection->connectionStatus;

        std::optional<std::string> storageKey;
        // Looked up for every status but an empty port, so a device that is attached yet not
        // working can still have a storage key. The descriptor requests below need
        // DeviceConnected.
        if (status != platform::UsbConnectionStatus::NoDeviceConnected) {
            if (const auto driverKey = NonEmpty(usb.ConnectionDriverKey(hub, port))) {
                storageKey = GetStorageKey(*driverKey);
            }
        }

        std::optional<UsbConfigurationBlock> configuration;
        std::optional<UsbStringList> strings;
        if (status == platform::UsbConnectionStatus::DeviceConnected) {
            configuration = GetConfigurationDescriptor(hub, port, 0);
            if (configuration) {
                // This is a view into configuration, so it must be used before configuration is
                // moved into a node or a hub call.
                const auto descriptor = ConfigurationDescriptorOf(*configuration);
                if (HasStringDescriptors(connection->deviceDescriptor, descriptor)) {
                    strings = GetAllStrings(hub, port, connection->deviceDescriptor, descriptor);
                }
            }
        }

        if (connection->deviceIsHub) {
            // A hub below the deepest tier USB allows is not entered: only a
            // driver (or a bench) that names a hub already walked can put it
            // there, and following it would recurse without end.
            const auto hubName = NonEmpty(usb.ConnectionHubName(hub, port));
            // A hub skipped here gets no node at all. A hub at tier kMaxHubTiers is still walked
            // and its devices are listed, but hubs on its ports are not.
            if (!hubName || tier >= kMaxHubTiers) {
                continue;
            }
            // The storage key is not kept for hubs.
            EnumerateHub(controller, *hubName, tier + 1, std::move(connection),
                         std::move(configuration), std::move(strings));
            continue;
        }

        auto node = std::make_unique<UsbTreeNode>();
        node->info.kind = UsbNodeInfo::kHubPort;
        // Uses the copied status, and so does not depend on connection, which the next line moves
        // away.
        node->connected = status == platform::UsbConnectionStatus::DeviceConnected ? 1 : 0;
        node->info.connection = std::move(connection);
        node->info.configuration = std::move(configuration);
        node->info.strings = std::move(strings);
        node->storageKey = std::move(storageKey);
        // Counts per controller in walk order, empty ports included. If a root hub has 4 ports and
        // a 4-port hub sits on port 2, port 1 takes number n, the inner ports n+1 to n+4, and
        // ports 3 and 4 take n+5 and n+6.
        node->deviceNumber = controller.nextDeviceNumber++;
        controller.Append(std::move(node));
    }
}

// ---------------------------------------------------------------------------
// Strings of a node

namespace {

// The string entry a node's string kind refers to, or nullptr.
const UsbStringEntry* FindStringEntry(const UsbTreeNode* node, int stringKind) {
    if (node == nullptr) {
        return nullptr;
    }
    const UsbNodeInfo& info = node->info;
    // Only these two kinds describe a device on a port; controllers and root hubs have no device
    // descriptor to take an index from.
    if (info.kind != UsbNodeInfo::kExternalHub && info.kind != UsbNodeInfo::kHubPort) {
        return nullptr;
    }
    if (!info.connection || !info.strings) {
        return nullptr;
    }
    const platform::UsbDeviceDescriptor& device = info.connection->deviceDescriptor;
    std::uint8_t index = 0;
    switch (stringKind) {
    case UsbTree::kManufacturer:
        index = device.iManufacturer;
        break;
    case UsbTree::kProduct:
        index = device.iProduct;
        break;
    case UsbTree::kSerialNumber:
        index = device.iSerialNumber;
        break;
    default:
        return nullptr;
    }
    // Index 0 in a device descriptor means that there is no such string. Searching for it would
    // find the language list, which is stored under 0.
    if (index == 0) {
        return nullptr;
    }
    // The first entry with that index is in the device's first listed language.
    for (const UsbStringEntry& entry : *info.strings) {
        if (entry.index == index) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

// Returns the size with the terminator: 0 means no string, 1 an empty one, and "AB12" gives 5.
// Call it with a null buffer to learn the size, then with a buffer of at least that many bytes,
// since the buffer's own size is not checked.
std::size_t UsbTree::GetString(const UsbTreeNode* node, int stringKind, char* buffer) const {
    const UsbStringEntry* entry = FindStringEntry(node, stringKind);
    if (entry == nullptr) {
        return 0;
    }
    // The text ends at its first NUL, as every reader of a string descriptor
    // takes it: a serial number padded with NULs still names its device, and
    // a product ending in NUL shows no trace of it.
    std::string text = usbtext::Utf16LeToUtf8(entry->bString());
    // Without a NUL, find gives npos and the minimum keeps the full length. "AB" followed by two
    // NULs has size 4 and is cut to 2.
    text.resize(std::min(text.size(), text.find('\0')));
    const std::size_t count = text.size() + 1;
    if (buffer != nullptr) {
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
    }
    return count;
}

std::optional<std::string> UsbTree::StringOf(const UsbTreeNode* node, int stringKind) const {
    const std::size_t count = GetString(node, stringKind, nullptr);
    if (count == 0) {
        return std::nullopt;
    }
    // Sized with the terminator because GetString writes one; the resize below drops it again.
    std::string text(count, '\0');
    GetString(node, stringKind, text.data());
    text.resize(count - 1);
    return text;
}

// ---------------------------------------------------------------------------
// Storage key

namespace {

// Visits the device tree from its root, depth first (child, else next
// sibling, else up to the first ancestor with a next sibling), until `visit`
// returns true; returns that node or kNoDevNode.
template <typename Visit> platform::DevNode FindDevNode(platform::DeviceTree& tree, Visit visit) {
    // With children A and B under the root and A1 under A, the order is root, A, A1, B. The
    // visitor may keep what it found, as GetStorageKey does, because the walk stops at the first
    // true.
    platform::DevNode node = tree.Root();
    while (node != platform::kNoDevNode) {
        if (visit(node)) {
            return node;
        }
        if (const platform::DevNode child = tree.FirstChild(node); child != platform::kNoDevNode) {
            node = child;
            continue;
        }
        // Reached at a node without children. The climb tries the node's own sibling first, then
        // those of its ancestors. From A1 it goes up to A and on to B; once it passes the root,
        // node stays kNoDevNode and the walk ends.
        platform::DevNode climb = node;
        node = platform::kNoDevNode;
        while (climb != platform::kNoDevNode) {
            if (const platform::DevNode sibling = tree.NextSibling(climb);
                sibling != platform::kNoDevNode) {
                node = sibling;
                break;
            }
            climb = tree.Parent(climb);
        }
    }
    return platform::kNoDevNode;
}

// A registry value of another type is treated as if it were absent, and GetStorageKey falls back
// to the instance ID.
bool IsTextValue(const platform::PropertyValue& value) {
    return value.type == platform::ValueType::String ||
           value.type == platform::ValueType::ExpandString;
}

} // namespace

// Links a USB device to its disk in two walks of the device tree: the first goes from the driver
// key to the device's instance ID, the second looks for the mass-storage node whose ID contains a
// text taken from that device. A step without a result ends the search with no key.
std::optional<std::string> GetStorageKey(std::string_view driverKey) {
    auto& system = platform::Current();
    auto& tree = system.deviceTree();

    // 1. The device node with that driver key.
    const platform::DevNode device = FindDevNode(tree, [&](platform::DevNode node) {
        const auto driver = tree.Property(node, platform::DevProperty::Driver);
        return driver && usbtext::EqualsIgnoreCase(driver->text, driverKey);
    });
    if (device == platform::kNoDevNode) {
        return std::nullopt;
    }
    // 2. Its instance ID.
    const auto instanceId = tree.InstanceId(device);
    if (!instanceId) {
        return std::nullopt;
    }
    // 3. What its mass-storage child's ID carries: the ParentIdPrefix, or the
    // last part of the instance ID (the serial number of a device with one).
    // An empty search text would match every mass-storage node, so it counts
    // as none.
    std::string search;
    const auto prefix = system.registry().ReadValue(
        "SYSTEM\\CurrentControlSet\\Enum\\" + *instanceId, "ParentIdPrefix");
    if (prefix && IsTextValue(*prefix) && !prefix->text.empty()) {
        search = prefix->text;
    } else {
        const auto slash = instanceId->rfind('\\');
        if (slash == std::string::npos) {
            return std::nullopt;
        }
        // For "USB\VID_1234&PID_5678\ABC123" this is "ABC123". An ID that ends in its separator
        // leaves an empty text, which the next test turns away.
        search = instanceId->substr(slash + 1);
    }
    if (search.empty()) {
        return std::nullopt;
    }
    // 4. Lower case.
    search = usbtext::AsciiLowerCopy(search);

    // 5. The first USB mass-storage node whose lower-cased ID contains it.
    std::string found;
    const platform::DevNode storage = FindDevNode(tree, [&](platform::DevNode node) {
        const auto id = tree.InstanceId(node);
        if (!id || !usbtext::StartsWithIgnoreCase(*id, "USBSTOR")) {
            return false;
        }
        std::string lower = usbtext::AsciiLowerCopy(*id);
        if (lower.find(search) == std::string::npos) {
            return false;
        }
        // The walk returns only the node, so the lowered ID is handed out through this variable
        // and need not be read again.
        found = std::move(lower);
        return true;
    });
    if (storage == platform::kNoDevNode) {
        return std::nullopt;
    }
    // 6. In the form of the middle part of a disk interface path.
    std::replace(found.begin(), found.end(), '\\', '#');
    return found;
}
