/*
 * Answers device-tree and registry-style queries from snapshots of the device model that the
 * backend builds. Queries about one node go through Lookup, which tries the snapshot at hand and
 * asks for a rebuilt one if the node is not in it; enumerations ask for a rebuilt one straight
 * away. A found node lives inside its snapshot, so callers keep the shared pointer for as long as
 * they use the node. RemoveDevice is the one operation that changes the system: it checks mounts,
 * flushes the disks, writes to sysfs and then rebuilds the snapshot.
 */
#include "platform/linux/linux_device_tree.h"

#include "platform/linux/linux_storage.h"
#include "platform/linux/text_util.h"
#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace linuxbackend {

namespace {

platform::PropertyValue Text(const std::string& text) {
    platform::PropertyValue value;
    value.type = platform::ValueType::String;
    value.text = text;
    return value;
}

// Strict descendant test on path text. The '/' check keeps "/x/1-10" from passing as a child of
// "/x/1-1", and the size check both excludes the path itself and keeps the index in range.
bool Under(const std::string& path, const std::string& ancestor) {
    return path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
           path[ancestor.size()] == '/';
}

} // namespace

std::pair<std::shared_ptr<const DeviceSnapshot>, const DeviceNode*>
LinuxDeviceTree::Lookup(platform::DevNode node) {
    auto snapshot = backend_.Devices(false);
    const DeviceNode* found = snapshot->Find(node);
    if (found == nullptr) {
        // Replacing the old snapshot is harmless here, because nothing was found in it and so no
        // pointer into it is held.
        snapshot = backend_.Devices(true);
        found = snapshot->Find(node);
    }
    if (found == nullptr) {
        Fail(ENODEV);
    }
    // The snapshot travels with the pointer because it owns the node; a caller that dropped it
    // could be left with a dangling pointer. When the pointer is null, ENODEV has already been
    // reported.
    return {snapshot, found};
}

std::optional<std::vector<platform::DiskInterface>> LinuxDeviceTree::DiskInterfaces() {
    return backend_.Devices(true)->diskInterfaces;
}

platform::DevNode LinuxDeviceTree::Root() {
    return backend_.Devices(false)->root;
}

platform::DevNode LinuxDeviceTree::Parent(platform::DevNode node) {
    auto [snapshot, found] = Lookup(node);
    // The root yields kNoDevNode without an error being reported, while an unknown node has had
    // ENODEV reported by Lookup.
    if (found == nullptr || found->id == snapshot->root) {
        return platform::kNoDevNode;
    }
    return found->parent;
}

platform::DevNode LinuxDeviceTree::FirstChild(platform::DevNode node) {
    auto [snapshot, found] = Lookup(node);
    if (found == nullptr || found->children.empty()) {
        return platform::kNoDevNode;
    }
    return found->children.front();
}

platform::DevNode LinuxDeviceTree::NextSibling(platform::DevNode node) {
    auto [snapshot, found] = Lookup(node);
    if (found == nullptr || found->id == snapshot->root) {
        return platform::kNoDevNode;
    }
    const DeviceNode* parent = snapshot->Find(found->parent);
    if (parent == nullptr) {
        return platform::kNoDevNode;
    }
    // The bound is i + 1 < size so that the last child falls through to kNoDevNode and an empty
    // list does not wrap around. With children {4, 7, 9}, asking for 7 returns 9 and asking for 9
    // finds no match.
    for (std::size_t i = 0; i + 1 < parent->children.size(); ++i) {
        if (parent->children[i] == node) {
            return parent->children[i + 1];
        }
    }
    return platform::kNoDevNode;
}

std::optional<platform::PropertyValue> LinuxDeviceTree::Property(platform::DevNode node,
                                                                 platform::DevProperty property) {
    auto [snapshot, found] = Lookup(node);
    if (found == nullptr) {
        return std::nullopt;
    }
    switch (property) {
    case platform::DevProperty::Service:
        if (found->service) {
            return Text(*found->service);
        }
        break;
    case platform::DevProperty::HardwareId:
        if (!found->hardwareIds.empty()) {
            platform::PropertyValue value;
            value.type = platform::ValueType::MultiString;
            value.texts = found->hardwareIds;
            // The first ID is also put in the single-string field, next to the full list; front()
            // relies on the emptiness check above.
            value.text = found->hardwareIds.front();
            return value;
        }
        break;
    case platform::DevProperty::Driver:
        if (!found->driverKey.empty()) {
            return Text(found->driverKey);
        }
        break;
    case platform::DevProperty::DeviceObjectName:
        if (!found->deviceObjectName.empty()) {
            return Text(found->deviceObjectName);
        }
        break;
    }
    // The node exists but lacks this value: ENODATA, as opposed to the ENODEV that Lookup reports
    // for a node that is not there.
    Fail(ENODATA);
    return std::nullopt;
}

std::optional<std::string> LinuxDeviceTree::InstanceId(platform::DevNode node) {
    auto [snapshot, found] = Lookup(node);
    if (found == nullptr) {
        return std::nullopt;
    }
    return found->instanceId;
}

// Walks the tree depth first with an explicit stack, so a node is listed before its descendants
// and siblings keep their order.
std::vector<platform::DevNode> LinuxDeviceTree::UsbClassDevices() {
    const auto snapshot = backend_.Devices(true);
    std::vector<platform::DevNode> out;
    std::vector<platform::DevNode> stack{snapshot->root};
    while (!stack.empty()) {
        const DeviceNode* node = snapshot->Find(stack.back());
        stack.pop_back();
        if (node == nullptr) {
            continue;
        }
        if (node->usbClass) {
            out.push_back(node->id);
        }
        // Children are pushed in reverse because the stack pops the last one first: for {a, b} it
        // pushes b, then a, and visits a and its subtree before b.
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
            stack.push_back(*it);
        }
    }
    return out;
}

bool LinuxDeviceTree::RemoveDevice(platform::DevNode node) {
    auto [snapshot, found] = Lookup(node);
    if (found == nullptr) {
        return false;
    }
    if (found->kind != NodeKind::UsbDevice) {
        return Fail(EPERM); // only USB devices are taken off the bus
    }
    // The disks the device carries: refuse while one of their file systems
    // is mounted, flush the others.
    std::vector<const DiskEntry*> disks;
    for (const DiskEntry& disk : snapshot->block->disks) {
        // The second test takes in disks that belong to USB devices further down the same sysfs
        // branch, since they disappear together with this one.
        if (disk.usbDevicePath == found->sysPath || Under(disk.usbDevicePath, found->sysPath)) {
            disks.push_back(&disk);
        }
    }
    // The mount table describes the running machine, so it says nothing about a tree read from
    // elsewhere. All the disks are checked before the first flush, so a refusal leaves everything
    // as it was.
    if (backend_.root().IsRealRoot()) {
        for (const DiskEntry* disk : disks) {
            if (!MountPointsOf(disk->devNode, disk->major, disk->minor).empty()) {
                return Fail(EBUSY);
            }
            for (const PartitionEntry& partition : disk->partitions) {
                if (!MountPointsOf(partition.devNode, partition.major, partition.minor).empty()) {
                    return Fail(EBUSY);
                }
            }
        }
    }
    for (const DiskEntry* disk : disks) {
        const int fd =
            ::open(backend_.DevicePath(disk->devNode).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        // A disk that cannot be opened is skipped; that does not stop the removal.
        if (fd >= 0) {
            ::fsync(fd); // writes out the cache and flushes the drive's own
            ::ioctl(fd, BLKFLSBUF, 0);
            ::close(fd);
        }
    }
    // Writing "1" to this sysfs file makes the kernel disconnect the device. `found` stays valid
    // because the local snapshot still owns it.
    if (!backend_.root().WriteText(found->sysPath + "/remove", "1")) {
        return Fail(errno);
    }
    // Rebuilt at once, so that later queries served from the held snapshot no longer see the
    // removed device.
    backend_.Devices(true);
    return true;
}

std::optional<platform::PropertyValue> LinuxRegistry::ReadValue(std::string_view key,
                                                                std::string_view valueName) {
    static constexpr std::string_view kDiskEnum = "SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum";
    static constexpr std::string_view kEnum = "SYSTEM\\CurrentControlSet\\Enum\\";
    if (EqualsNoCase(key, kDiskEnum)) {
        const auto snapshot = backend_.Devices(true);
        if (EqualsNoCase(valueName, "Count")) {
            platform::PropertyValue value;
            value.type = platform::ValueType::Dword;
            // With drives 0 and 2 present the result is 3, not 2, so a caller counting from 0 to
            // Count - 1 still reaches drive 2 and gets ENOENT for drive 1.
            for (const DiskEntry& disk : snapshot->block->disks) {
                value.dword = std::max(value.dword, static_cast<std::uint32_t>(disk.number + 1));
            }
            return value;
        }
        const auto number = ParseDecimal(valueName);
        // The digit scan rejects names such as "1a" whatever ParseDecimal makes of them, and the
        // limit keeps the cast to int in range.
        if (number && !valueName.empty() &&
            valueName.find_first_not_of("0123456789") == std::string_view::npos && *number < 1000) {
            if (const DiskEntry* disk = snapshot->block->DiskByNumber(static_cast<int>(*number))) {
                // Goes from drive number to disk name to the interface whose node carries that
                // name; a disk without such an interface ends in ENOENT.
                for (const platform::DiskInterface& entry : snapshot->diskInterfaces) {
                    const DeviceNode* node = snapshot->Find(entry.node);
                    if (node != nullptr && node->diskName == disk->name) {
                        return Text(node->instanceId);
                    }
                }
            }
        }
        Fail(ENOENT);
        return std::nullopt;
    }
    if (StartsWithNoCase(key, kEnum) && EqualsNoCase(valueName, "ParentIdPrefix")) {
        const std::string_view instance = key.substr(kEnum.size());
        auto snapshot = backend_.Devices(false);
        const DeviceNode* node = snapshot->FindByInstanceId(instance);
        // The same two steps as Lookup, but by instance ID: a rebuild is asked for only when the
        // ID is not in the held snapshot.
        if (node == nullptr) {
            snapshot = backend_.Devices(true);
            node = snapshot->FindByInstanceId(instance);
        }
        if (node != nullptr && node->parentIdPrefix) {
            return Text(*node->parentIdPrefix);
        }
    }
    Fail(ENOENT);
    return std::nullopt;
}

} // namespace linuxbackend
