/*
 * Answers questions about a disk by climbing the device tree from its interface's node, and can
 * remove the USB device that carries it. The two public queries pick a member of an interface set,
 * by number or by exact path, and hand it to one dispatcher that selects the search by kind. The
 * searches share one upward walk, which stops at the first ancestor that gives an answer. A call
 * without a set opens a private one for itself, so a caller whose member numbers must hold between
 * calls passes its own.
 */
#include "usb/device_nodes.h"

#include "platform/platform.h"
#include "usb/usb_text.h"

namespace {

constexpr std::string_view kPciIdPrefix = "PCI\\VEN_";
constexpr std::string_view kUsbIdPrefix = "USB\\Vid_";
// Both prefixes are exactly 8 characters long. The comparison cuts the prefix to this length, so
// the end of a longer one would go untested.
constexpr std::size_t kIdPrefixLength = 8;

// The first identifier of a hardware-identifier list.
std::optional<std::string> FirstHardwareId(const platform::PropertyValue& value) {
    if (value.type == platform::ValueType::MultiString) {
        if (value.texts.empty()) {
            return std::nullopt;
        }
        return value.texts.front();
    }
    return value.text;
}

// The nearest ancestor of `node` (its parent first, never the node itself)
// for which `accept` gives an answer.
template <typename Accept>
auto NearestAncestor(platform::DevNode node, Accept accept) -> decltype(accept(node)) {
    auto& tree = platform::Current().deviceTree();
    for (platform::DevNode ancestor = tree.Parent(node); ancestor != platform::kNoDevNode;
         ancestor = tree.Parent(ancestor)) {
        // Needs an answer type that reads as false for no answer, and whose empty value means
        // none: an empty optional, or kNoDevNode for a search that returns a node.
        if (auto answer = accept(ancestor)) {
            return answer;
        }
    }
    return {};
}

// The nearest ancestor decides, not the order of the list: a USBSTOR node below a pci node answers
// USBSTOR. Ancestors with a service outside the list are passed over.
std::optional<std::string> StorageStackService(platform::DevNode node) {
    return NearestAncestor(node, [](platform::DevNode ancestor) -> std::optional<std::string> {
        const auto service = ReadDevNodeProperty(ancestor, platform::DevProperty::Service);
        if (!service) {
            return std::nullopt;
        }
        for (const std::string_view known : kStorageStackServices) {
            if (usbtext::EqualsIgnoreCase(service->text, known)) {
                return service->text; // as the system spells it
            }
        }
        return std::nullopt;
    });
}

std::optional<std::string> HardwareIdWithPrefix(platform::DevNode node, std::string_view prefix) {
    return NearestAncestor(
        node, [prefix](platform::DevNode ancestor) -> std::optional<std::string> {
            const auto ids = ReadDevNodeProperty(ancestor, platform::DevProperty::HardwareId);
            if (!ids) {
                return std::nullopt;
            }
            auto first = FirstHardwareId(*ids);
            // Only the first identifier of each ancestor counts, and an ancestor that fails the
            // test does not end the climb. Case is ignored, so "USB\VID_1234" matches the prefix
            // "USB\Vid_".
            if (first && usbtext::StartsWithIgnoreCase(*first, prefix.substr(0, kIdPrefixLength))) {
                return first;
            }
            return std::nullopt;
        });
}

// Removes the USB device (the mass-storage node with service "USBSTOR") that
// carries the disk: the USB-class device with the same physical device object
// name. 1 when the system removed it, else 0.
int RemoveUsbDevice(platform::DevNode node) {
    auto& tree = platform::Current().deviceTree();
    const platform::DevNode storage = NearestAncestor(node, [](platform::DevNode ancestor) {
        const auto service = ReadDevNodeProperty(ancestor, platform::DevProperty::Service);
        return service && usbtext::EqualsIgnoreCase(service->text, "USBSTOR")
                   ? ancestor
                   : platform::kNoDevNode;
    });
    if (storage == platform::kNoDevNode) {
        return 0;
    }
    const auto name = ReadDevNodeProperty(storage, platform::DevProperty::DeviceObjectName);
    if (!name) {
        return 0;
    }
    for (const platform::DevNode device : tree.UsbClassDevices()) {
        const auto candidate = ReadDevNodeProperty(device, platform::DevProperty::DeviceObjectName);
        if (candidate && candidate->type == platform::ValueType::String &&
            candidate->text == name->text) {
            // The first device with the matching name settles it; when the system refuses the
            // removal, no further device is tried.
            return tree.RemoveDevice(device) ? 1 : 0;
        }
    }
    return 0;
}

DiskQueryResult RunQuery(const platform::DiskInterface& member, int kind) {
    DiskQueryResult answer;
    switch (kind) {
    case kQueryInterfacePath:
        answer.text = member.path;
        break;
    case kQueryStorageService:
        answer.text = StorageStackService(member.node);
        break;
    case kQueryPciId:
        answer.text = HardwareIdWithPrefix(member.node, kPciIdPrefix);
        break;
    case kQueryUsbId:
        answer.text = HardwareIdWithPrefix(member.node, kUsbIdPrefix);
        break;
    case kQueryRemoveUsbDevice:
        answer.result = RemoveUsbDevice(member.node);
        break;
    default:
        break;
    }
    return answer;
}

} // namespace

std::optional<platform::PropertyValue> ReadDevNodeProperty(platform::DevNode node,
                                                           platform::DevProperty property) {
    if (node == platform::kNoDevNode) {
        return std::nullopt;
    }
    return platform::Current().deviceTree().Property(node, property);
}

std::unique_ptr<DiskInterfaceSet> OpenDiskInterfaceSet(int* memberCount) {
    auto members = platform::Current().deviceTree().DiskInterfaces();
    if (!members) {
        return nullptr;
    }
    auto set = std::make_unique<DiskInterfaceSet>(std::move(*members));
    if (memberCount != nullptr) {
        *memberCount = static_cast<int>(set->size());
    }
    return set;
}

// The set is taken by value and destroyed on return, so pointers obtained from its Member() must
// not be used afterwards.
int CloseDiskInterfaceSet(std::unique_ptr<DiskInterfaceSet> set) {
    return set ? 1 : 0;
}

DiskQueryResult QueryDiskMember(int memberIndex, int kind, const DiskInterfaceSet* set) {
    // Declared outside the branch so that it lives until the return: both set and member may point
    // into it.
    std::unique_ptr<DiskInterfaceSet> privateSet;
    if (set == nullptr) {
        privateSet = OpenDiskInterfaceSet(nullptr);
        set = privateSet.get();
    }
    // Negative numbers are turned away before the cast to an unsigned index.
    if (set == nullptr || memberIndex < 0) {
        return {};
    }
    const platform::DiskInterface* member = set->Member(static_cast<std::size_t>(memberIndex));
    if (member == nullptr) {
        return {};
    }
    return RunQuery(*member, kind);
}

DiskQueryResult QueryDiskByPath(std::string_view path, int kind, const DiskInterfaceSet* set) {
    // Here the path is what the caller already has, so this kind is refused before a set is
    // opened.
    if (kind == kQueryInterfacePath) {
        return {};
    }
    std::unique_ptr<DiskInterfaceSet> privateSet;
    if (set == nullptr) {
        privateSet = OpenDiskInterfaceSet(nullptr);
        set = privateSet.get();
    }
    if (set == nullptr) {
        return {};
    }
    for (std::size_t index = 0; index < set->size(); ++index) {
        const platform::DiskInterface* member = set->Member(index);
        // No null test is needed, because the index stays below size().
        if (member->path == path) {
            return RunQuery(*member, kind);
        }
    }
    return {};
}
