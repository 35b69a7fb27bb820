// tarvo --diagnose: the walk and the report.
#include "cli/diagnose.h"

#include "drive/drive_context.h"
#include "drive/identify.h"
#include "drive/usb_drive.h"
#include "platform/linux/output_file.h"
#include "platform/process_locks.h"
#include "usb/device_nodes.h"
#include "usb/scoped_handle.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <sstream>

namespace {

// Matched with strstr in Examine, so it may stand anywhere in the IDENTIFY model but must agree in
// letter case. A disk whose model lacks it is reported as not listed.
constexpr const char* kVendorWord = "HALVERN";
// The window's retries: the class the open detected, then classes 0 to 3.
constexpr int kBridgeClasses = 4;
// Disks are looked for as physical drives 0 to this number.
constexpr int kMaxPhysicalDrives = 64;

// ---- a recorder of SCSI replies ---------------------------------------------

struct ScsiSeen {
    // Byte 0 of the command block, or 0 when the block is empty. The readers below pick replies by
    // this value: 0x12 for INQUIRY, 0x85 and 0xA1 for ATA PASS-THROUGH.
    std::uint8_t opcode = 0;
    platform::ScsiResult result;
    std::vector<std::uint8_t> data; // what came back in the data phase (INQUIRY)
};

// Forwards each request to the wrapped pass-through and keeps a copy of every SCSI reply.
// Diagnosis texts are built from these copies, because the drive code above it hands back little
// more than a result code.
class RecordingPassThrough final : public platform::PassThrough {
public:
    // Holds a reference, so the wrapped pass-through has to outlive the recorder.
    // RecordingPlatform ensures this by sharing ownership of the platform it came from.
    explicit RecordingPassThrough(platform::PassThrough& inner) : inner_(inner) {}

    platform::ScsiResult Scsi(platform::Handle handle,
                              const platform::ScsiRequest& request) override {
        // The request goes out first and is recorded afterwards; the caller gets the inner result
        // unchanged, so recording does not alter how the drive code behaves.
        platform::ScsiResult result = inner_.Scsi(handle, request);
        ScsiSeen seen;
        seen.opcode = request.cdb.empty() ? 0 : request.cdb[0];
        seen.result = result;
        if (request.direction == platform::DataDirection::In) {
            // Bounded by the buffer as well as by the reported count, so a reply that claims 96
            // bytes for a 36-byte buffer copies 36. The copy is needed because the buffer belongs
            // to the caller and may be reused by the next request.
            const std::size_t n = std::min(result.transferred, request.data.size());
            seen.data.assign(request.data.begin(), request.data.begin() + static_cast<long>(n));
        }
        seen_.push_back(std::move(seen));
        return result;
    }
    // ATA requests pass through unrecorded. An attempt that issued nothing but these adds no
    // entry, and DescribeAttempt then words it as no command sent.
    platform::AtaResult Ata(platform::Handle handle, const platform::AtaRequest& request) override {
        return inner_.Ata(handle, request);
    }

    void Clear() { seen_.clear(); }
    // The reference shows the live list, which grows with each SCSI request. Examine therefore
    // remembers a size before an attempt and reads the entries from there on.
    const std::vector<ScsiSeen>& Seen() const { return seen_; }

private:
    platform::PassThrough& inner_;
    std::vector<ScsiSeen> seen_;
};

// A platform whose pass-through is the recorder and whose other services are those of the wrapped
// platform. Diagnose installs it, so code that asks for the current platform is recorded without
// knowing it.
class RecordingPlatform final : public platform::Platform {
public:
    // The recorder's initializer dereferences inner_, which works because inner_ is declared
    // before recorder_ and members are initialized in declaration order. Swapping the two
    // declarations would break it.
    explicit RecordingPlatform(std::shared_ptr<platform::Platform> inner)
        : inner_(std::move(inner)), recorder_(inner_->passThrough()) {}

    platform::Storage& storage() override { return inner_->storage(); }
    platform::PassThrough& passThrough() override { return recorder_; }
    platform::DeviceTree& deviceTree() override { return inner_->deviceTree(); }
    platform::UsbHost& usbHost() override { return inner_->usbHost(); }
    platform::Registry& registry() override { return inner_->registry(); }
    platform::System& system() override { return inner_->system(); }
    platform::DeviceEvents& deviceEvents() override { return inner_->deviceEvents(); }

    RecordingPassThrough& recorder() { return recorder_; }

private:
    std::shared_ptr<platform::Platform> inner_;
    RecordingPassThrough recorder_;
};

// ---- texts --------------------------------------------------------------------

std::string Hex4(std::uint16_t value) {
    // Four digits and the terminating zero fit, as a 16-bit value cannot need more. Zeros are kept
    // in front: 0x1f gives "001f", the form USB IDs take in the report and in a quirk entry.
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

std::string Hex2(std::uint8_t value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02x", value);
    return text;
}

// Printable ASCII of a byte range, other bytes as '?'.
std::string AsciiOf(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?';
    }
    return text;
}

// Strips spaces from both ends and keeps those inside: "  AB 1 " becomes "AB 1". For text made of
// spaces alone the first search finds nothing, everything is erased, and the result is empty.
std::string Trimmed(std::string text) {
    const auto end = text.find_last_not_of(' ');
    text.erase(end == std::string::npos ? 0 : end + 1);
    const auto begin = text.find_first_not_of(' ');
    return begin == std::string::npos ? std::string() : text.substr(begin);
}

// "SCSI status 2, sense key 5, ASC 20, ASCQ 00" or why the request did not
// complete.
std::string DescribeScsi(const ScsiSeen& seen) {
    std::string text = "opcode " + Hex2(seen.opcode) + ": ";
    if (!seen.result.completed) {
        text += "not completed";
        // A code of 0 carries no system error, so the text then ends at "not completed".
        if (seen.result.error.code != 0) {
            text += " (system error " + std::to_string(seen.result.error.code) + ")";
        }
        return text;
    }
    text += "SCSI status " + std::to_string(seen.result.scsiStatus);
    const std::vector<std::uint8_t>& sense = seen.result.sense;
    // The mask drops bit 7 and bit 0, so 0x70, 0x71 and 0xF0 all count as fixed format. Fourteen
    // bytes are required because the ASCQ is read from offset 13.
    if (sense.size() >= 14 && (sense[0] & 0x7E) == 0x70) { // fixed format
        text += ", sense key " + std::to_string(sense[2] & 0x0F) + ", ASC " + Hex2(sense[12]) +
                ", ASCQ " + Hex2(sense[13]);
    } else if (sense.size() >= 4 && (sense[0] & 0x7E) == 0x72) { // descriptor format
        // Descriptor format keeps key, ASCQ and ASC within the first four bytes, at offsets 1 to
        // 3, so a much shorter reply is enough here.
        text += ", sense key " + std::to_string(sense[1] & 0x0F) + ", ASC " + Hex2(sense[2]) +
                ", ASCQ " + Hex2(sense[3]);
    } else if (!sense.empty()) {
        // Sense data too short or of another format is printed byte by byte in hex, so that
        // nothing the device said is lost.
        text += ", sense";
        for (const std::uint8_t byte : sense) {
            text += " " + Hex2(byte);
        }
    }
    return text;
}

// What went wrong in one IDENTIFY attempt: the first SCSI request that did not
// come back GOOD, or the drive context's result code when all of them did.
std::string DescribeAttempt(const std::vector<ScsiSeen>& seen, std::size_t from, int result) {
    // Entries before `from` belong to the open or to earlier attempts and must not be blamed on
    // this one.
    for (std::size_t i = from; i < seen.size(); ++i) {
        if (!seen[i].result.completed || seen[i].result.scsiStatus != 0) {
            return DescribeScsi(seen[i]);
        }
    }
    // The loop had nothing to visit, so the drive code gave up before any SCSI request went out;
    // the result code is then the one clue left.
    if (from == seen.size()) {
        return "no command sent (result " + std::to_string(result) + ")";
    }
    char text[48];
    // The fixed words take 35 characters and an int at most 8 hex digits, which with the
    // terminating zero fits in 48. Longer wording needs a larger buffer.
    std::snprintf(text, sizeof text, "the bridge answered; result code 0x%x", result);
    return text;
}

// ---- the topology -------------------------------------------------------------

UsbDeviceSeen DeviceOf(const UsbTree& tree, const UsbTreeNode& node) {
    UsbDeviceSeen device;
    device.info = node.info;
    device.manufacturer = tree.StringOf(&node, UsbTree::kManufacturer);
    device.product = tree.StringOf(&node, UsbTree::kProduct);
    device.serial = tree.StringOf(&node, UsbTree::kSerialNumber);
    // A mass-storage device: an interface of class 8 in its configuration, or
    // a storage key (the system made a mass-storage node of it).
    if (node.info.configuration) {
        const auto configuration = ConfigurationDescriptorOf(*node.info.configuration);
        std::size_t at = 0;
        // Steps through the descriptors by their own length byte. A length below 2 ends the walk,
        // since a zero there would otherwise repeat the same position forever.
        while (at + 2 <= configuration.size() && configuration[at] >= 2) {
            // Type 4 is an interface descriptor, at least 9 bytes long, with its class at offset
            // 5. The bounds test matters because the last descriptor may be cut off by the end of
            // the data.
            if (configuration[at + 1] == 4 && configuration[at] >= 9 &&
                at + 9 <= configuration.size() && configuration[at + 5] == 8) {
                device.massStorage = true;
            }
            at += configuration[at];
        }
    }
    // Either sign is enough: a device whose configuration could not be read still counts when the
    // system gave it a storage key.
    device.massStorage = device.massStorage || node.storageKey.has_value();
    return device;
}

// 0 stands for a node without connection information. ReadHub relies on this, because real port
// numbers start at 1 and 0 therefore ends its loop.
std::uint32_t PortNumberOf(const UsbTreeNode& node) {
    return node.info.connection ? node.info.connection->connectionIndex : 0;
}

// Reads one hub and its ports from the walk's flat list (the hub's node, then
// its ports in order, a port with a hub replaced by that hub's node and
// ports). Returns the first node that is not this hub's.
// The nodes of the ports that do not lead to a hub go to `portNodes`, in the
// order of a depth-first visit of the ports.
const UsbTreeNode* ReadHub(const UsbTree& tree, const UsbTreeNode& hubNode, HubSeen& hub,
                           std::vector<const UsbTreeNode*>& portNodes) {
    hub.name = hubNode.info.hubName;
    // 0 means the hub's port count is unknown; ReadHub then drops the upper limit and goes by
    // rising numbers alone.
    hub.portCount = hubNode.info.nodeInformation ? hubNode.info.nodeInformation->numberOfPorts : 0;
    const UsbTreeNode* node = hubNode.next.get();
    std::uint32_t last = 0;
    while (node != nullptr && (node->info.kind == UsbNodeInfo::kHubPort ||
                               node->info.kind == UsbNodeInfo::kExternalHub)) {
        const std::uint32_t number = PortNumberOf(*node);
        // Port numbers rise within one hub: a lower one belongs to a hub above.
        if (number <= last || (hub.portCount != 0 && number > hub.portCount)) {
            break;
        }
        last = number;
        PortSeen port;
        port.number = number;
        // The connection is present here: without one the number would be 0 and the loop would
        // have ended above.
        port.status = node->info.connection->connectionStatus;
        if (node->info.kind == UsbNodeInfo::kExternalHub) {
            port.hub = std::make_shared<HubSeen>();
            port.hub->device = DeviceOf(tree, *node);
            // The port is stored before the recursion, and the hub lives behind a shared pointer,
            // so the reference handed down stays good while the inner call fills it.
            hub.ports.push_back(std::move(port));
            // The inner call consumes the hub's own ports and returns the first node beyond them,
            // which is where this hub's list goes on.
            node = ReadHub(tree, *node, *hub.ports.back().hub, portNodes);
            continue;
        }
        if (node->info.connection->connectionStatus ==
            platform::UsbConnectionStatus::DeviceConnected) {
            port.device = DeviceOf(tree, *node);
        }
        hub.ports.push_back(std::move(port));
        // Every port without a hub adds one node, an empty port included. JudgeHub counts on this
        // one-to-one order when it pairs ports with nodes again.
        portNodes.push_back(node);
        node = node->next.get();
    }
    return node;
}

// ---- disks ----------------------------------------------------------------------

std::uint32_t Le32(const std::uint8_t* p) {
    // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more shifted by
    // 24 would run into the sign bit. Bytes 00 08 00 00 give 2048.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t Le64(const std::uint8_t* p) {
    // The low half comes first, as in the on-disk GPT fields; p must have eight readable bytes.
    return static_cast<std::uint64_t>(Le32(p)) | static_cast<std::uint64_t>(Le32(p + 4)) << 32;
}

// The partition table of an open disk: MBR primaries, or the GPT's entries
// behind a protective MBR. Only the table's sectors are read.
void ReadPartitionTable(platform::Handle disk, DiskSeen& seen) {
    platform::Storage& storage = platform::Current().storage();
    const std::uint32_t bytes = seen.sectorBytes;
    std::vector<std::uint8_t> sector(bytes);
    const auto read = storage.ReadAt(disk, 0, sector);
    // The length is tested before the signature bytes are touched, so a short or failed read
    // returns without indexing past the data. The disk then keeps its initial partition style and
    // an empty list.
    if (!read || *read < 512 || sector[510] != 0x55 || sector[511] != 0xAA) {
        return;
    }
    std::vector<PartitionSeen> primaries;
    bool protective = false;
    for (int i = 0; i < 4; ++i) {
        // The four 16-byte entries start at offset 446 and end at 510, right before the signature.
        // Within an entry the type is at 4, the first sector at 8 and the sector count at 12.
        const std::uint8_t* entry = &sector[446 + 16 * i];
        if (entry[0] != 0 && entry[0] != 0x80) {
            return; // not a partition table
        }
        const std::uint8_t type = entry[4];
        const std::uint32_t start = Le32(entry + 8);
        const std::uint32_t count = Le32(entry + 12);
        // An empty slot is skipped, not taken as the end, since a used entry may follow it.
        if (type == 0 || count == 0) {
            continue;
        }
        // One entry of type 0xEE in any slot makes the disk GPT. The primaries collected so far
        // are then dropped in favour of the GPT's own entries.
        protective = protective || type == 0xEE;
        primaries.push_back({start, count, type, entry[0] == 0x80});
    }
    if (!protective) {
        seen.partitionStyle = "mbr";
        seen.partitions = std::move(primaries);
        return;
    }
    // GPT: the header at LBA 1, its entries where it says.
    std::vector<std::uint8_t> header(bytes);
    const auto headerRead = storage.ReadAt(disk, bytes, header);
    // 92 bytes is the size of the GPT header, which covers every field read below. On failure the
    // disk stays without a partition style and is not reported as MBR.
    if (!headerRead || *headerRead < 92 || std::memcmp(header.data(), "EFI PART", 8) != 0) {
        return;
    }
    const std::uint64_t entriesLba = Le64(&header[72]);
    // The count comes from the disk, so it is capped at 128 before it sizes a buffer.
    const std::uint32_t entryCount = std::min<std::uint32_t>(Le32(&header[80]), 128);
    const std::uint32_t entrySize = Le32(&header[84]);
    // The lower limit guarantees that the fields read at offsets 32 to 47 lie inside each entry;
    // the upper one, with the cap of 128 entries, limits the buffer to 131072 bytes. The entries
    // must also start on the disk and not at sector 0.
    if (entrySize < 128 || entrySize > 1024 || entriesLba == 0 || entriesLba >= seen.sectors) {
        return;
    }
    std::vector<std::uint8_t> entries(static_cast<std::size_t>(entryCount) * entrySize);
    const auto entriesRead = storage.ReadAt(disk, entriesLba * bytes, entries);
    // A partly read table is dropped whole, before the style is set, so "gpt" means that all the
    // entries asked for were read.
    if (!entriesRead || *entriesRead < entries.size()) {
        return;
    }
    seen.partitionStyle = "gpt";
    for (std::uint32_t i = 0; i < entryCount; ++i) {
        const std::uint8_t* entry = &entries[static_cast<std::size_t>(i) * entrySize];
        // The first 16 bytes are the partition type GUID; all zeros mark an unused entry.
        if (std::all_of(entry, entry + 16, [](std::uint8_t b) { return b == 0; })) {
            continue;
        }
        const std::uint64_t first = Le64(entry + 32);
        const std::uint64_t last = Le64(entry + 40);
        // The last sector is inclusive: 2048 to 4095 makes 2048 sectors. An entry that ends before
        // it starts is left out, as the subtraction would wrap around. GPT has no MBR type byte or
        // active flag, hence 0 and false.
        if (last >= first) {
            seen.partitions.push_back({first, last - first + 1, 0, false});
        }
    }
}

// Every physical drive that opens, with its size and partition table.
std::vector<DiskSeen> ReadDisks() {
    std::vector<DiskSeen> disks;
    platform::OpenOptions readOnly;
    readOnly.write = false;
    for (int n = 0; n < kMaxPhysicalDrives; ++n) {
        // Opened without write access. Numbers may have gaps, so one that does not open is passed
        // over and the search goes on to 63.
        ScopedHandle disk("\\\\.\\PHYSICALDRIVE" + std::to_string(n), readOnly);
        if (!disk) {
            continue;
        }
        const auto geometry = platform::Current().storage().GetGeometry(disk.get());
        // A zero sector size would divide by zero below, and a size of 0 or less means there is no
        // usable medium.
        if (!geometry || geometry->bytesPerSector == 0 || geometry->diskSizeBytes <= 0) {
            continue;
        }
        DiskSeen seen;
        seen.driveNumber = n;
        seen.sectorBytes = geometry->bytesPerSector;
        // Whole sectors only: 1000000 bytes at 512 per sector give 1953. The partition list stays
        // empty here; ReadPartitionTable fills it later for the disks tied to USB.
        seen.sectors =
            static_cast<std::uint64_t>(geometry->diskSizeBytes) / geometry->bytesPerSector;
        seen.removable = geometry->mediaType == platform::MediaType::Removable;
        disks.push_back(std::move(seen));
    }
    return disks;
}

// Returns a pointer into the vector, or null for an unknown number such as the -1 of a disk
// without one. Callers turn the pointer into an index, so the vector must not grow or be reordered
// while it is in use.
DiskSeen* DiskByNumber(std::vector<DiskSeen>& disks, int number) {
    for (DiskSeen& disk : disks) {
        if (disk.driveNumber == number) {
            return &disk;
        }
    }
    return nullptr;
}

// ---- one discovered disk -----------------------------------------------------

struct DiscoveredDisk {
    // Index into the drive object's m_records and m_driveNumbers, not a physical drive number.
    int record = -1;
    std::string path;
    int driveNumber = -1;
    std::string usbProduct;
    BridgeSeen bridge;
    // The text after the colon in the device's line. Diagnose also compares it to find out whether
    // a dropped-off device already has a line.
    std::string outcome;
    bool listed = false;
    // A device that dropped off the bus during its examination: the walk of
    // the topology may not find it again, so its line is made from these.
    bool droppedOff = false;
    std::uint16_t vendorId = 0, productId = 0;
    std::string manufacturer, serial;
    std::optional<sector_size::Truth> sectors; // of a listed disk
};

// The line of a device that dropped off the bus during the discovery and is
// not back for the topology's walk.
DeviceLine DroppedOffLine(const DiscoveredDisk& disk) {
    DeviceLine line;
    // There is no topology position to name, so this text takes the place of the controller, hub
    // and port.
    line.port = "off the bus";
    line.vendorId = disk.vendorId;
    line.productId = disk.productId;
    line.manufacturer = disk.manufacturer;
    line.product = disk.usbProduct;
    line.serial = disk.serial;
    line.outcome = disk.outcome;
    return line;
}

// A sentence when ATA PASS-THROUGH (12)/(16) was refused with ILLEGAL
// REQUEST (INVALID COMMAND OPERATION CODE or INVALID FIELD IN CDB) and the
// system's USB storage driver has the quirk t (NO_ATA_1X) for the device:
// the kernel then answers the command itself (INVALID FIELD IN CDB), which
// keeps every dialect of classes 1 and 2 from the bridge. Where the system
// keeps no quirk list, a refusal as an unknown command names both causes.
// Empty when there is nothing to say.
std::string AtaPassThroughRefusedNote(const std::vector<ScsiSeen>& seen, std::uint16_t vendorId,
                                      std::uint16_t productId) {
    std::uint8_t refusedAsc = 0;
    for (const ScsiSeen& s : seen) {
        const auto& sense = s.result.sense;
        // Masking bit 7 leaves 0x72 and above as descriptor format. There the key and ASC are at
        // offsets 1 and 2; in fixed format they are at 2 and 12. Replies too short for a field
        // yield 0, which matches no refusal.
        const bool descriptor = sense.size() > 3 && (sense[0] & 0x7F) >= 0x72;
        const std::uint8_t key = descriptor         ? sense[1] & 0x0F
                                 : sense.size() > 2 ? sense[2] & 0x0F
                                                    : 0;
        const std::uint8_t asc = descriptor ? sense[2] : sense.size() > 12 ? sense[12] : 0;
        // Opcodes 0x85 and 0xA1 are the 16- and 12-byte ATA PASS-THROUGH, status 2 is CHECK
        // CONDITION and key 5 ILLEGAL REQUEST. The first such reply decides; ASC 0x20 is an
        // unknown operation code, 0x24 an invalid field.
        if ((s.opcode == 0x85 || s.opcode == 0xA1) && s.result.completed &&
            s.result.scsiStatus == 2 && key == 0x05 && (asc == 0x20 || asc == 0x24)) {
            refusedAsc = asc;
            break;
        }
    }
    if (refusedAsc == 0) {
        return {};
    }
    // The form a usb-storage.quirks entry takes, for example "1234:00ab:t" for vendor 0x1234 and
    // product 0x00ab.
    const std::string quirk = Hex4(vendorId) + ":" + Hex4(productId) + ":t";
    const auto flags = platform::Current().system().UsbStorageQuirks(vendorId, productId);
    // A present but empty flag list is an answer too: no quirk applies, so the refusal came from
    // the bridge. An absent value means the list could not be consulted, and the weaker evidence
    // below is used.
    if (flags) {
        if (flags->find('t') == std::string::npos) {
            return {}; // the bridge itself refused it
        }
        return "the system refuses ATA PASS-THROUGH for this device: the usb-storage quirk t "
               "(NO_ATA_1X) is set for it; lift it by removing " +
               quirk +
               " from usb-storage.quirks (the kernel command line or /etc/modprobe.d; "
               "/sys/module/usb_storage/parameters/quirks holds the current list) and replugging "
               "the device";
    }
    // Without a quirk list, 0x24 says too little to name a cause; it may just as well be a bridge
    // that objects to a field.
    if (refusedAsc != 0x20) {
        return {};
    }
    return "ATA PASS-THROUGH was refused as an unknown command: the bridge does not know it, or "
           "the system refused it for the usb-storage quirk t (NO_ATA_1X); if "
           "/sys/module/usb_storage/parameters/quirks holds " +
           quirk + ", lift it by removing " + quirk +
           " from usb-storage.quirks (the kernel command line or /etc/modprobe.d) and replugging "
           "the device";
}

// Why a disk that no IDENTIFY attempt reached is not listed: what happened
// to it (no answer and a reset, a drop off the bus: the refresh then leaves
// it alone), or the attempts' failures.
std::string UnidentifiedOutcome(const DiscoveryMemory::Note& trouble, const std::string& failures) {
    // With these two troubles the cause is put first and the failed attempts follow in
    // parentheses, as they are mostly its consequence.
    if (trouble.trouble == DiscoveryMemory::Trouble::NoAnswer ||
        trouble.trouble == DiscoveryMemory::Trouble::DroppedOff) {
        return "not listed: " + DescribeTrouble(trouble) + " (" + failures + ")";
    }
    return "not listed: IDENTIFY DEVICE failed with every bridge class (" + failures + ")";
}

// What the window's refresh does with record `j`: open, IDENTIFY with the
// retries, the vendor word in the model; then, with `readHealth`, what
// `tarvo health` reads of a listed disk.
DiscoveredDisk Examine(DriveContext& context, RecordingPassThrough& recorder, int j,
                       bool readHealth) {
    CUsbDrive& usb = *context.usb;
    DiscoveredDisk disk;
    disk.record = j;
    disk.path = usb.m_records[j].path;
    disk.driveNumber = usb.m_driveNumbers[j];
    disk.usbProduct = usb.m_records[j].usbProduct;

    // Cleared once per disk, before the open, so the INQUIRY seen next and the refusal looked for
    // later both belong to this disk.
    recorder.Clear();
    const int opened = usb.OpenByIndex(j);
    for (const ScsiSeen& seen : recorder.Seen()) {
        // The open's own INQUIRY is reused, so no further command is sent for it. If several were
        // answered, the later reply overwrites the earlier fields.
        if (seen.opcode == 0x12 && seen.result.completed && seen.result.scsiStatus == 0) {
            disk.bridge.inquiryAnswered = true;
            const std::span<const std::uint8_t> data(seen.data);
            // Standard INQUIRY data holds the vendor at 8 to 15, the product at 16 to 31 and the
            // revision at 32 to 35. A shorter reply still counts as answered but leaves these
            // texts empty.
            if (data.size() >= 36) {
                disk.bridge.vendor = AsciiOf(data.subspan(8, 8));
                disk.bridge.product = AsciiOf(data.subspan(16, 16));
                disk.bridge.revision = AsciiOf(data.subspan(32, 4));
            }
            if (data.size() >= 40) {
                disk.bridge.chipTag = AsciiOf(data.subspan(36, 4));
            }
        }
    }
    if (opened == 0) {
        disk.outcome = "not listed: the disk " + disk.path + " cannot be opened";
        return disk;
    }
    std::array<std::uint8_t, 512> block{};
    std::string failures;
    bool identified = false;
    // Attempt -1 leaves the class the open detected; attempts 0 to 3 force each class in turn. If
    // the open detected class 2 and nothing answers, the order is 2, 0, 1, 2, 3, five tries in
    // all.
    for (int attempt = -1; attempt < kBridgeClasses && !identified; ++attempt) {
        if (attempt >= 0) {
            usb.m_nBridgeClass = static_cast<std::uint8_t>(attempt);
        }
        const int bridgeClass = usb.m_nBridgeClass;
        // Marks where this attempt's replies begin, so its failure text is not taken from an
        // earlier class.
        const std::size_t from = recorder.Seen().size();
        const int result = context.IdentifyDrive(block);
        if (result == 0) {
            identified = true;
            // Trying stops at the first class that answers, so this list holds at most one class.
            disk.bridge.acceptedClasses.push_back(bridgeClass);
            break;
        }
        failures += (failures.empty() ? "" : "; ") + std::string("class ") +
                    std::to_string(bridgeClass) + ": " +
                    DescribeAttempt(recorder.Seen(), from, result);
    }
    if (!identified) {
        // Read before Diagnose closes the drive. The trouble picks the wording, and the IDs and
        // strings are kept because the device may be missing when the topology is walked.
        const DiscoveryMemory::Note trouble = usb.TroubleOf(j);
        disk.droppedOff = trouble.trouble == DiscoveryMemory::Trouble::DroppedOff;
        disk.vendorId = usb.m_records[j].vendorId;
        disk.productId = usb.m_records[j].productId;
        disk.manufacturer = usb.m_records[j].manufacturer;
        disk.serial = usb.m_records[j].serial;
        disk.outcome = UnidentifiedOutcome(trouble, failures);
        if (const std::string note = AtaPassThroughRefusedNote(
                recorder.Seen(), usb.m_records[j].vendorId, usb.m_records[j].productId);
            !note.empty()) {
            disk.outcome += "; " + note;
        }
        return disk;
    }
    CIdentify identify;
    // The block holds the data of the successful attempt, since the loop ended there. The strings
    // taken from it go into the report untrimmed; only the message below trims the model.
    identify.SetData(block, 1);
    disk.bridge.identified = true;
    disk.bridge.model = identify.GetModel();
    disk.bridge.serial = identify.GetSerial();
    disk.bridge.firmware = identify.GetFirmware();
    disk.bridge.logicalSectorBytes = identify.GetLogicalSectorBytes();
    if (std::strstr(identify.GetModel(), kVendorWord) == nullptr) {
        disk.outcome = "not listed: the drive's IDENTIFY model \"" + Trimmed(disk.bridge.model) +
                       "\" is not a Halvern drive's";
        // Identified through a vendor dialect while ATA PASS-THROUGH was
        // refused: the refusal is still worth naming.
        if (const std::string note = AtaPassThroughRefusedNote(
                recorder.Seen(), usb.m_records[j].vendorId, usb.m_records[j].productId);
            !note.empty()) {
            disk.outcome += "; " + note;
        }
        return disk;
    }
    disk.listed = true;
    // Number and product are joined the same way for listedEntries in Diagnose, so the device's
    // line and the window's entry agree.
    disk.outcome = "listed as " + std::to_string(disk.driveNumber) + ": " + disk.usbProduct;
    if (readHealth) {
        // Through the class that answered IDENTIFY, as Start's checks read it.
        disk.bridge.health = smart::ReadHealth(context, block, true);
        // The handle belongs to the drive object and is not closed here; Diagnose calls CloseDrive
        // once Examine has returned. Without a usable size the sector check is skipped and
        // disk.sectors stays empty.
        const platform::Handle handle = usb.m_hDevice;
        const auto geometry = platform::Current().storage().GetGeometry(handle);
        if (geometry && geometry->diskSizeBytes > 0) {
            disk.sectors =
                sector_size::JudgeDisk(handle, geometry->bytesPerSector,
                                       static_cast<std::uint64_t>(geometry->diskSizeBytes));
        }
    }
    return disk;
}

// The disk interface path (of any disk, listed or not) that holds a storage key.
std::optional<std::string> DiskPathWithKey(const std::string& storageKey) {
    int count = 0;
    std::unique_ptr<DiskInterfaceSet> set = OpenDiskInterfaceSet(&count);
    std::optional<std::string> found;
    // Stops at the first disk that matches. An empty set or a count of 0 gives no path.
    for (int member = 0; set && member < count && !found; ++member) {
        const auto path = QueryDiskMember(member, kQueryInterfacePath, set.get()).text;
        if (path) {
            std::string lower = *path;
            // Only the path is lowered, so the key has to be in lower case already. The cast to
            // unsigned char is needed because tolower is undefined for negative values. The path
            // is returned in its original case.
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (lower.find(storageKey) != std::string::npos) {
                found = path;
            }
        }
    }
    CloseDiskInterfaceSet(std::move(set));
    return found;
}

// Bundles references to Diagnose's data for the recursive visit and owns nothing. The disks are
// stored in the report by index, so their vector must keep its order during the walk.
struct Walk {
    const UsbTree& tree;
    std::vector<DiscoveredDisk>& discovered;
    std::vector<DiskSeen>& disks;
    std::vector<DeviceLine>& lines;
};

// Ties a device to the disk at `path` that the discovery did not take: its
// physical drive number, and its partition table for the bench.
void LinkDisk(Walk& walk, const std::string& path, UsbDeviceSeen& device) {
    platform::OpenOptions readOnly;
    readOnly.write = false;
    ScopedHandle handle(path, readOnly);
    if (!handle) {
        return;
    }
    const auto number = platform::Current().storage().GetDeviceNumber(handle.get());
    // A path without a drive number, or a number ReadDisks did not record, leaves the device
    // without a disk.
    DiskSeen* seen = number ? DiskByNumber(walk.disks, *number) : nullptr;
    if (seen == nullptr) {
        return;
    }
    seen->usb = true;
    ReadPartitionTable(handle.get(), *seen);
    // Pointer difference as an index: the third entry of the vector gives 2.
    device.disk = static_cast<int>(seen - walk.disks.data());
}

// Adds exactly one line for a mass-storage device and none for others. The reasons are tried in
// order: taken by the discovery, no serial number, no storage key, a disk that was not taken, no
// disk at all. Each later reason presumes that the earlier ones do not apply, so the order
// matters.
void Judge(Walk& walk, const UsbTreeNode& node, UsbDeviceSeen& device, const std::string& port) {
    if (!device.massStorage) {
        return;
    }
    DeviceLine line;
    line.port = port;
    if (device.info.connection) {
        line.vendorId = device.info.connection->deviceDescriptor.idVendor;
        line.productId = device.info.connection->deviceDescriptor.idProduct;
    }
    line.manufacturer = device.manufacturer.value_or("");
    line.product = device.product.value_or("");
    line.serial = device.serial.value_or("");
    // Linked here because the outcome chain below stops at the missing serial number and would not
    // reach its own LinkDisk call.
    if (!device.serial && node.storageKey) {
        // The disk is there all the same: the bench keeps it with its device.
        if (const auto path = DiskPathWithKey(*node.storageKey)) {
            LinkDisk(walk, *path, device);
        }
    }

    // The discovered disk of this device, if any: its path holds the storage key.
    const DiscoveredDisk* disk = nullptr;
    if (node.storageKey) {
        for (const DiscoveredDisk& candidate : walk.discovered) {
            std::string lower = candidate.path;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // The key is compared with a lowered copy of the path, as in DiskPathWithKey. There is
            // no early exit, so the last match is kept.
            if (lower.find(*node.storageKey) != std::string::npos) {
                disk = &candidate;
            }
        }
    }
    if (disk != nullptr) {
        device.bridge = disk->bridge;
        if (DiskSeen* seen = DiskByNumber(walk.disks, disk->driveNumber)) {
            seen->usb = true;
            device.disk = static_cast<int>(seen - walk.disks.data());
        }
        line.listed = disk->listed;
        line.outcome = disk->outcome;
        // Health is present for a listed disk, and only when Diagnose was asked to read it;
        // otherwise the line has no details.
        if (disk->bridge.health) {
            line.details = HealthDetails(*disk->bridge.health, disk->sectors);
        }
    } else if (!device.serial) {
        line.outcome = "not listed: the USB device has no serial number string (only disks whose "
                       "USB device has one are listed)";
    } else if (!node.storageKey) {
        line.outcome = "not listed: no storage key (the system shows no USB mass-storage disk "
                       "node for the device)";
    } else if (const auto path = DiskPathWithKey(*node.storageKey)) {
        LinkDisk(walk, *path, device);
        line.outcome = "not listed: its disk " + *path +
                       " was not taken by the discovery (its serial number does not match the "
                       "device's, or it has no physical drive number)";
    } else {
        line.outcome = "not listed: no disk path (no disk of the system belongs to the device)";
    }
    walk.lines.push_back(std::move(line));
}

// Visits the ports in the order ReadHub stored them. `next` is shared by reference through the
// recursion: with port 1 empty, a 2-port hub on port 2 and a device on port 3, the nodes used are
// 0, then 1 and 2 inside the hub, then 3.
void JudgeHub(Walk& walk, HubSeen& hub, const std::string& where,
              const std::vector<const UsbTreeNode*>& portNodes, std::size_t& next) {
    for (PortSeen& port : hub.ports) {
        const std::string place =
            where + ", hub " + hub.name + ", port " + std::to_string(port.number);
        if (port.hub) {
            // `where` is passed on unchanged, so a port in a nested hub is named by its controller
            // and its own hub, without the hubs between.
            JudgeHub(walk, *port.hub, where, portNodes, next);
            continue;
        }
        if (next >= portNodes.size()) {
            return;
        }
        // The index moves on for an empty port as well. Advancing only for devices would pair
        // every later port with the wrong node.
        const UsbTreeNode& node = *portNodes[next++];
        if (port.device) {
            Judge(walk, node, *port.device, place);
        }
    }
}

} // namespace

// Makes text from devices fit to print: control characters and malformed UTF-8 become visible
// escapes, other characters pass unchanged. An escape byte 0x1B comes out as the four characters
// \x1b and so cannot start a terminal sequence.
std::string TerminalSafe(std::string_view text) {
    std::string out;
    char escaped[12];
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x20 || lead == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", lead);
            out += escaped;
            ++i;
            continue;
        }
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // A UTF-8 sequence: its length from the lead byte, then continuation
        // bytes; the shortest form only (no overlong encodings).
        const std::size_t length = (lead >> 5) == 6    ? 2
                                   : (lead >> 4) == 14 ? 3
                                   : (lead >> 3) == 30 ? 4
                                                       : 0;
        // Takes the payload bits of the lead byte: 5, 4 or 3 for lengths 2, 3 and 4. For length 0
        // the value is meaningless, but `valid` is false then.
        std::uint32_t code = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        // The length is checked against the rest of the text first, so the loop does not read past
        // its end when a sequence is cut off.
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // Indexed by sequence length. The bytes C0 AF decode to 0x2F, below the 0x80 that two
        // bytes must reach, so they are refused as overlong and come out as \xc0\xaf.
        constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Besides overlong forms this rejects values above the Unicode limit and the surrogate
        // range, which UTF-8 may not encode.
        valid = valid && code >= kSmallest[length] && code <= 0x10FFFF &&
                (code < 0xD800 || code > 0xDFFF);
        if (!valid) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", lead);
            out += escaped;
            // Advances by one byte, not by the assumed length, so a good character right after a
            // broken lead byte is still recognised.
            ++i;
            continue;
        }
        if (code <= 0x9F) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
            out += escaped;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string DeviceLine::Text() const {
    std::string text = port + ": " + Hex4(vendorId) + ":" + Hex4(productId);
    text += " manufacturer \"" + manufacturer + "\" product \"" + product + "\" serial \"" +
            serial + "\": " + outcome;
    // Applied to the finished line, so the device's strings and any path or model quoted in the
    // outcome are covered together. The details are not part of it; RunDiagnosis escapes them
    // separately.
    return TerminalSafe(text);
}

// Builds the indented lines below a device: one with the SMART status and counters, one for device
// statistics if they were tried, then one per finding about the sectors.
std::vector<std::string> HealthDetails(const smart::HealthReport& health,
                                       const std::optional<sector_size::Truth>& sectors) {
    std::vector<std::string> lines;
    std::string status = "SMART: " + std::string(smart::StatusText(health.status));
    if (!health.reason.empty()) {
        status += " (" + health.reason + ")";
    }
    std::string counts;
    // Skips a counter the drive did not report, while a reported 0 is printed. Separators depend
    // on what is already there, so "pending sectors 0, power-on hours 120" has no gap where a
    // value is absent.
    const auto count = [&counts](const char* what, const std::optional<std::uint64_t>& value) {
        if (value) {
            counts +=
                (counts.empty() ? "" : ", ") + std::string(what) + " " + std::to_string(*value);
        }
    };
    count("reallocated sectors", health.reallocatedSectors);
    count("pending sectors", health.pendingSectors);
    count("offline uncorrectable sectors", health.offlineUncorrectable);
    count("power-on hours", health.powerOnHours);
    if (health.temperatureCelsius) {
        counts += (counts.empty() ? "" : ", ") + std::string("temperature ") +
                  std::to_string(*health.temperatureCelsius) + " C";
    }
    lines.push_back(counts.empty() ? status : status + "; " + counts);
    // Three cases: no reading gives no line, a successful one gives the statistics and how they
    // were obtained, a failed one gives the reason.
    if (const auto& reading = health.deviceStatistics) {
        if (reading->statistics) {
            lines.push_back("device statistics (" + reading->via +
                            "): " + smart::DescribeDeviceStatistics(*reading->statistics));
        } else {
            lines.push_back("device statistics: not read (" + reading->reason + ")");
        }
    }
    if (sectors) {
        for (const std::string& message : sectors->Findings()) {
            lines.push_back(message);
        }
    }
    return lines;
}

// Runs in a fixed order: size all disks, examine the discovered ones, read partition tables, then
// walk the USB topology and tie each device to what was found. The walk comes last because Judge
// looks up the finished discovery and disk lists.
Diagnosis Diagnose(const std::shared_ptr<platform::Platform>& system, bool readHealth) {
    auto recording = std::make_shared<RecordingPlatform>(system);
    // Must precede the first disk access: the helpers fetch the platform through
    // platform::Current(), and the recorder sees only what goes through this one.
    platform::Install(recording);
    Diagnosis diagnosis;
    // The vector keeps its size from here on; later steps change its entries in place and refer to
    // them by index.
    diagnosis.disks = ReadDisks();

    // The discovery and the refresh's examination of each disk.
    std::vector<DiscoveredDisk> discovered;
    {
        DriveContext context;
        context.current = context.usb.get();
        context.usbCurrent = 1;
        CUsbDrive& usb = *context.usb;
        DiscoveryMemory memory; // what misbehaved in this run, as the window keeps it
        usb.SetDiscoveryMemory(&memory);
        usb.Enumerate(0);
        // Bounds the loop by the capacity of the drive object's tables as well as by the number
        // found.
        const int count = std::min(usb.m_nDriveCount, CUsbDrive::kMaxDrives);
        for (int j = 0; j < count; ++j) {
            discovered.push_back(Examine(context, recording->recorder(), j, readHealth));
            // Closes each disk before the next is opened, and before the partition tables are read
            // through handles of their own.
            context.CloseDrive();
        }
    }
    for (const DiscoveredDisk& disk : discovered) {
        if (disk.listed) {
            diagnosis.listedEntries.push_back(std::to_string(disk.driveNumber) + ": " +
                                              disk.usbProduct);
        }
    }
    // Sorted as text, not by number: "10: ..." comes before "2: ...".
    std::sort(diagnosis.listedEntries.begin(), diagnosis.listedEntries.end());

    // Partition tables of the USB disks only (a size is enough for the others).
    platform::OpenOptions readOnly;
    readOnly.write = false;
    for (const DiscoveredDisk& disk : discovered) {
        if (DiskSeen* seen = DiskByNumber(diagnosis.disks, disk.driveNumber)) {
            ScopedHandle handle("\\\\.\\PHYSICALDRIVE" + std::to_string(disk.driveNumber),
                                readOnly);
            if (handle) {
                ReadPartitionTable(handle.get(), *seen);
            }
        }
    }

    // The topology, and one line per mass-storage device in it.
    UsbTree tree;
    {
        // The lock is held for the rebuild alone; the walk below works on this local tree after
        // its release.
        std::lock_guard lock(g_usbTreeLock);
        tree.Rebuild();
    }
    Walk walk{tree, discovered, diagnosis.disks, diagnosis.lines};
    // Counts every controller, including one without a root hub, so the numbers in the lines match
    // positions in diagnosis.controllers.
    int controllerNumber = 0;
    for (const UsbTreeController* controller = tree.FirstController(); controller != nullptr;
         controller = controller->next.get(), ++controllerNumber) {
        ControllerSeen seen;
        seen.driverKey = controller->info.driverKey;
        const UsbTreeNode* node = controller->nodes.get();
        std::vector<const UsbTreeNode*> portNodes;
        // A controller whose first node is not a root hub is still reported, with rootHub left
        // empty and no device lines.
        if (node != nullptr && node->info.kind == UsbNodeInfo::kRootHub) {
            seen.rootHub.emplace();
            ReadHub(tree, *node, *seen.rootHub, portNodes);
            // portNodes is collected anew for each controller, so its index starts at 0 again.
            std::size_t next = 0;
            JudgeHub(walk, *seen.rootHub, "controller " + std::to_string(controllerNumber),
                     portNodes, next);
        }
        // Moved in after JudgeHub, which writes the bridge data and disk index into the devices
        // inside seen.rootHub.
        diagnosis.controllers.push_back(std::move(seen));
    }
    for (const DiscoveredDisk& disk : discovered) {
        // A device that came back in time already got its line from Judge, with this same outcome
        // text. Only one still missing is added, so it is not reported twice.
        const bool lined =
            std::any_of(diagnosis.lines.begin(), diagnosis.lines.end(),
                        [&disk](const DeviceLine& line) { return line.outcome == disk.outcome; });
        if (disk.droppedOff && !lined) {
            diagnosis.lines.push_back(DroppedOffLine(disk));
        }
    }
    // Puts the caller's platform back so that later requests are no longer recorded. The drive
    // context is already gone by then, as its block has ended.
    platform::Install(system);
    return diagnosis;
}

// Prints the device lines, then the window's list, then writes the bench file if one was asked
// for. Finding no device is still a success with 0; the return value is 1 only when the bench file
// cannot be written.
int RunDiagnosis(const std::shared_ptr<platform::Platform>& system, const DiagnoseOptions& options,
                 std::ostream& out, std::ostream& errors) {
    const Diagnosis diagnosis = Diagnose(system);
    if (diagnosis.lines.empty()) {
        out << "no USB mass-storage device found\n";
    }
    for (const DeviceLine& line : diagnosis.lines) {
        out << line.Text() << "\n";
        for (const std::string& detail : line.details) {
            out << "    " << TerminalSafe(detail) << "\n";
        }
    }
    if (diagnosis.listedEntries.empty()) {
        out << "the window lists: ---- No Device Attached ----\n";
    } else {
        out << "the window lists:";
        for (std::size_t i = 0; i < diagnosis.listedEntries.size(); ++i) {
            out << (i == 0 ? " " : " | ") << TerminalSafe(diagnosis.listedEntries[i]);
        }
        out << "\n";
    }
    if (!options.benchOut) {
        return 0;
    }
    // Built from the same diagnosis that was printed, so the file and the report describe one run.
    // keepSerials is passed through and decides the closing message as well.
    const std::string text = BenchTextOf(diagnosis, options.keepSerials);
    std::string why;
    // On failure `why` completes the sentence begun with "it", and the message goes to the error
    // stream, apart from the report already printed.
    if (!linuxbackend::WriteOutputFile(*options.benchOut, text, &why)) {
        errors << "tarvo: cannot write the bench file " << options.benchOut->string() << ": it "
               << why << "\n";
        return 1;
    }
    out << "bench written to " << options.benchOut->string()
        << (options.keepSerials ? " (with the real serial numbers)"
                                : " (serial numbers replaced by stand-ins)")
        << "; run it with: tarvo-sim --bench " << options.benchOut->string() << "\n";
    return 0;
}
