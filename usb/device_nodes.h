#pragma once
// Device-node queries: for each present disk interface, its path and what the
// device tree above it says (the storage-stack service, the PCI and USB
// hardware identifiers), and the removal of the USB device that carries it.
// The walk up the tree starts at the disk node's parent: the disk node itself
// is never examined.

#include "platform/device_tree.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Query kinds.
enum DiskQueryKind : int {
    kQueryInterfacePath = 0,   // the member's device interface path
    kQueryStorageService = 1,  // nearest ancestor service among the storage-stack services
    kQueryPciId = 2,           // nearest ancestor hardware identifier "PCI\VEN_…"
    kQueryUsbId = 3,           // nearest ancestor hardware identifier "USB\Vid_…"
    kQueryRemoveUsbDevice = 4, // remove the USB device that carries the disk
};

// The storage-stack services, in the order they are tested.
inline constexpr std::string_view kStorageStackServices[] = {"atapi", "pciide", "iaStor", "USBSTOR",
                                                             "pci"};

// The present disk interfaces, numbered from 0 in the system's order.
class DiskInterfaceSet {
public:
    explicit DiskInterfaceSet(std::vector<platform::DiskInterface> members)
        : members_(std::move(members)) {}
    std::size_t size() const { return members_.size(); }
    // nullptr past the end.
    const platform::DiskInterface* Member(std::size_t index) const {
        return index < members_.size() ? &members_[index] : nullptr;
    }

private:
    std::vector<platform::DiskInterface> members_;
};

// What a query answers: a text for kinds 0–3, a result for kind 4 (non-zero
// when the device was removed). No answer: no text, result 0.
struct DiskQueryResult {
    std::optional<std::string> text;
    int result = 0;
};

// Opens the disk-interface set and stores its member count when `memberCount`
// is non-null; nullptr (count not written) when the system refuses the set.
std::unique_ptr<DiskInterfaceSet> OpenDiskInterfaceSet(int* memberCount);
// Releases a set; 1 when there was one to release.
int CloseDiskInterfaceSet(std::unique_ptr<DiskInterfaceSet> set);

// Runs query `kind` on member `memberIndex` of `set` (or of a private set,
// opened and closed here, when `set` is null). No answer when the member does
// not exist, the kind is not 0–4 or the tree has no answer.
DiskQueryResult QueryDiskMember(int memberIndex, int kind, const DiskInterfaceSet* set = nullptr);
// Runs query `kind` (1–4; 0 gives no answer) on the first member whose path
// equals `path` exactly, letter case included.
DiskQueryResult QueryDiskByPath(std::string_view path, int kind,
                                const DiskInterfaceSet* set = nullptr);

// Reads one property of a device node; nullopt when the node has none.
std::optional<platform::PropertyValue> ReadDevNodeProperty(platform::DevNode node,
                                                           platform::DevProperty property);
