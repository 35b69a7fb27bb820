// CUsbDrive: construction, the drive list (every USB disk that can be linked
// to the USB device carrying it), the opens and Close with removal.
#include "drive/usb_disk_path.h"
#include "drive/usb_drive.h"
#include "platform/platform.h"
#include "platform/process_locks.h"
#include "usb/device_nodes.h"
#include "usb/scoped_handle.h"
#include "usb/usb_text.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>

namespace {

// Drops trailing spaces and line feeds.
std::string TrimTrailing(std::string text) {
    const auto end = text.find_last_not_of(" \n");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

// A USB serial-number string as it appears in a disk's interface path:
// spaces become "_".
std::string SerialAsInPath(std::string serial) {
    std::replace(serial.begin(), serial.end(), ' ', '_');
    return serial;
}

// The text of a node's string through the two-step count-then-fill request;
// empty when the node has none.
std::string NodeString(const UsbTree& tree, const UsbTreeNode* node, int stringKind) {
    const std::size_t count = tree.GetString(node, stringKind, nullptr);
    if (count == 0) {
        return {};
    }
    std::string text(count, '\0');
    tree.GetString(node, stringKind, text.data());
    text.resize(count - 1);
    return text;
}

// Links a record to the USB device that carries its disk: rebuilds the tree
// under g_usbTreeLock, then takes the first node that is connected, whose
// serial-number string (spaces as "_") equals the record's serial without
// regard to case, and whose storage key occurs in the record's path.
bool LinkToUsbDevice(UsbTree& tree, UsbDiskRecord& record) {
    {
        std::lock_guard lock(g_usbTreeLock);
        tree.Rebuild();
    }
    for (const UsbTreeController* controller = tree.FirstController(); controller != nullptr;
         controller = controller->next.get()) {
        for (const UsbTreeNode* node = controller->nodes.get(); node != nullptr;
             node = node->next.get()) {
            if (node->connected == 0) {
                continue;
            }
            if (tree.GetString(node, UsbTree::kSerialNumber, nullptr) == 0) {
                continue;
            }
            const std::string serial = NodeString(tree, node, UsbTree::kSerialNumber);
            if (!usbtext::EqualsIgnoreCase(SerialAsInPath(serial), record.serial)) {
                continue;
            }
            if (!node->storageKey || record.path.find(*node->storageKey) == std::string::npos) {
                continue;
            }
            record.manufacturer = TrimTrailing(NodeString(tree, node, UsbTree::kManufacturer));
            record.usbProduct = TrimTrailing(NodeString(tree, node, UsbTree::kProduct));
            record.serial = TrimTrailing(serial);
            record.deviceNumber = node->deviceNumber;
            return true;
        }
    }
    record.manufacturer.clear();
    record.usbProduct.clear();
    return false;
}

// The physical drive number of the disk at `path`.
std::optional<int> QueryDeviceNumber(const std::string& path) {
    platform::OpenOptions options; // read/write, shared read/write
    ScopedHandle disk(path, options);
    if (!disk) {
        return std::nullopt;
    }
    return platform::Current().storage().GetDeviceNumber(disk.get());
}

} // namespace

std::string DiscoveryMemory::KeyOf(const UsbDiskRecord& record) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x:", record.vendorId, record.productId);
    return ids + usbtext::AsciiLowerCopy(record.serial);
}

namespace {

int Gravity(DiscoveryMemory::Trouble trouble) {
    switch (trouble) {
    case DiscoveryMemory::Trouble::DroppedOff:
        return 3;
    case DiscoveryMemory::Trouble::NoAnswer:
        return 2;
    case DiscoveryMemory::Trouble::FailedEveryDialect:
        return 1;
    default:
        return 0;
    }
}

} // namespace

void DiscoveryMemory::Record(const std::string& key, Trouble trouble, std::uint8_t opcode) {
    Entry& entry = entries_[key];
    if (Gravity(trouble) > Gravity(entry.note.trouble)) {
        entry.note = {trouble, opcode};
        entry.seenSince = false; // it may be away now: only a later absence is an unplug
    }
}

DiscoveryMemory::Note DiscoveryMemory::Of(const std::string& key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? Note{} : it->second.note;
}

void DiscoveryMemory::Observe(const std::vector<std::string>& listed) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        const bool present = std::find(listed.begin(), listed.end(), it->first) != listed.end();
        if (present) {
            it->second.seenSince = true;
            ++it;
        } else if (it->second.seenSince) {
            it = entries_.erase(it); // unplugged: the next plug is examined afresh
        } else {
            ++it; // gone since its trouble, not yet back
        }
    }
}

std::string DescribeTrouble(const DiscoveryMemory::Note& note) {
    char opcode[8];
    std::snprintf(opcode, sizeof opcode, "0x%02X", note.opcode);
    switch (note.trouble) {
    case DiscoveryMemory::Trouble::FailedEveryDialect:
        return "IDENTIFY DEVICE failed through every bridge dialect: the vendor commands 0xFE "
               "and 0xDF are not sent to it again until it is replugged";
    case DiscoveryMemory::Trouble::NoAnswer:
        return std::string("the device did not answer the command ") + opcode +
               " within its time-out (the system aborted it and reset the device): it is left "
               "alone until it is replugged";
    case DiscoveryMemory::Trouble::DroppedOff:
        return std::string("the device dropped off the bus on the command ") + opcode +
               ": it is left alone until it is replugged";
    default:
        return {};
    }
}

CUsbDrive::CUsbDrive() : m_usbTree(std::make_unique<UsbTree>()) {}

CUsbDrive::~CUsbDrive() {
    ClearRecords();
    m_memberPath.clear();
    m_memberService.clear();
    m_memberUsbId.clear();
    m_usbTree.reset();
    CloseHandleLocked();
}

void CUsbDrive::ClearRecords() {
    for (auto& record : m_records) {
        record.Clear();
    }
}

int CUsbDrive::Enumerate(int) {
    ClearRecords();
    int memberCount = 0;
    std::unique_ptr<DiskInterfaceSet> set = OpenDiskInterfaceSet(&memberCount);
    if (!set) {
        memberCount = 0;
    }

    int listed = 0;
    // The table holds kMaxDrives records: members past that are not examined.
    for (int member = 0; member < memberCount && listed < kMaxDrives; ++member) {
        auto service = QueryDiskMember(member, kQueryStorageService, set.get()).text;
        m_memberService = service.value_or("");
        if (!service || !usbtext::EqualsIgnoreCase(*service, "USBSTOR")) {
            continue;
        }
        auto path = QueryDiskMember(member, kQueryInterfacePath, set.get()).text;
        m_memberPath = path.value_or("");
        if (!path || !usbtext::StartsWithIgnoreCase(*path, kUsbDiskPathPrefix)) {
            continue;
        }

        // The record from the path; a path that does not follow the grammar
        // or carries no serial is not listed.
        const auto parts = ParseUsbDiskPath(*path);
        if (!parts) {
            continue;
        }
        UsbDiskRecord record;
        record.path = *path;
        auto usbId = QueryDiskMember(member, kQueryUsbId, set.get()).text;
        m_memberUsbId = usbId.value_or("");
        if (usbId) {
            const UsbIds ids = ParseUsbHardwareId(*usbId);
            record.vendorId = ids.vendorId;
            record.productId = ids.productId;
        }
        record.vendor = parts->vendor;
        record.product = parts->product;
        record.revision = parts->revision;
        record.serial = parts->serial;

        if (!LinkToUsbDevice(*m_usbTree, record)) {
            continue;
        }
        const auto deviceNumber = QueryDeviceNumber(record.path);
        if (!deviceNumber) {
            continue;
        }
        record.empty = false;
        m_driveNumbers[listed] = *deviceNumber;
        m_records[listed] = std::move(record);
        ++listed;
    }
    CloseDiskInterfaceSet(std::move(set));
    m_nDriveCount = listed;
    if (m_memory != nullptr) {
        std::vector<std::string> keys;
        for (int i = 0; i < listed; ++i) {
            keys.push_back(DiscoveryMemory::KeyOf(m_records[i]));
        }
        m_memory->Observe(keys);
    }
    return listed;
}

void CUsbDrive::RememberUnidentified(int index) {
    if (m_memory != nullptr && index >= 0 && index < m_nDriveCount && index < kMaxDrives) {
        m_memory->Record(DiscoveryMemory::KeyOf(m_records[index]),
                         DiscoveryMemory::Trouble::FailedEveryDialect);
    }
}

DiscoveryMemory::Note CUsbDrive::TroubleOf(int index) const {
    if (m_memory == nullptr || index < 0 || index >= m_nDriveCount || index >= kMaxDrives) {
        return {};
    }
    return m_memory->Of(DiscoveryMemory::KeyOf(m_records[index]));
}

int CUsbDrive::OpenByName(const std::string& path) {
    const int opened = OpenDevice(path);
    m_nCurrentIndex = -1;
    DetectBridgeClass();
    return opened;
}

int CUsbDrive::OpenByIndex(int index) {
    if (index < 0 || index >= m_nDriveCount || index >= kMaxDrives) {
        return 0; // not a listed drive: nothing is opened
    }
    const int opened = OpenDevice(m_records[index].path);
    if (opened) {
        m_nCurrentIndex = index;
    }
    DetectBridgeClass(); // after every open, successful or not
    return opened;
}

int CUsbDrive::Close(int remove) {
    CloseHandleLocked();
    int result = 1;
    if (remove != 0 && m_nCurrentIndex >= 0 && m_nCurrentIndex < m_nDriveCount &&
        m_nCurrentIndex < kMaxDrives) {
        result = QueryDiskByPath(m_records[m_nCurrentIndex].path, kQueryRemoveUsbDevice).result;
    }
    m_nCurrentIndex = -1;
    return result;
}
