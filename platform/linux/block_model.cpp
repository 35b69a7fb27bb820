/*
 * Reads block devices from sysfs into snapshots and gives them drive numbers and letters that hold
 * from one scan to the next. A scan first collects disks and partitions into a local snapshot,
 * working out each disk's bus on the way. It then takes the lock and brings the number and letter
 * tables into line with what is present, dropping old keys before it gives out new values. Lookups
 * on a snapshot return pointers into it, so a caller has to keep the snapshot alive while it uses
 * them.
 */
#include "platform/linux/block_model.h"

#include "platform/linux/text_util.h"

#include <algorithm>

namespace linuxbackend {

namespace {

// Zero and empty mean that the uevent file lacked the key or could not be read; the two cases look
// the same to callers.
struct Uevent {
    std::string devName;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::string diskSeq;
};

Uevent ReadUevent(const SysRoot& root, const std::string& dir) {
    Uevent out;
    const auto text = root.ReadText(dir + "/uevent");
    if (!text) {
        return out;
    }
    // Each line is cut at its first "=", so a value may itself hold one; "MAJOR=8" gives the name
    // "MAJOR" and the value "8". A number that does not parse counts as 0.
    for (const std::string& line : Split(*text, '\n')) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (name == "DEVNAME") {
            out.devName = value;
        } else if (name == "MAJOR") {
            out.major = static_cast<std::uint32_t>(ParseDecimal(value).value_or(0));
        } else if (name == "MINOR") {
            out.minor = static_cast<std::uint32_t>(ParseDecimal(value).value_or(0));
        } else if (name == "DISKSEQ") {
            out.diskSeq = value;
        }
    }
    return out;
}

// A disk's key: its kernel name with its diskseq, or with its device
// number where the kernel has no diskseq.
std::string DiskKeyOf(const std::string& name, const Uevent& uevent) {
    // Disk "sdb" with diskseq 12 gives "sdb#12"; without a diskseq, device number 8:16 gives
    // "sdb#8:16".
    return name + "#" +
           (uevent.diskSeq.empty()
                ? std::to_string(uevent.major) + ":" + std::to_string(uevent.minor)
                : uevent.diskSeq);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Partition 1 starting at 2048 on disk "sdb#12" gives "sdb#12/p1@2048". Because the start is part
// of the key, a partition made again elsewhere under the same number counts as a new volume.
std::string VolumeKey(const DiskEntry& disk, const PartitionEntry* partition) {
    if (partition == nullptr) {
        return disk.key + "/whole";
    }
    return disk.key + "/p" + std::to_string(partition->number) + "@" +
           std::to_string(partition->start512);
}

} // namespace

std::optional<std::string> DiskKeyNow(const SysRoot& root, const DiskEntry& disk) {
    const Uevent uevent = ReadUevent(root, disk.sysPath);
    // These are the defaults ReadUevent leaves when there is no file to read, so they stand for a
    // missing folder.
    if (uevent.major == 0 && uevent.minor == 0 && uevent.diskSeq.empty()) {
        return std::nullopt; // gone (or never a device)
    }
    return DiskKeyOf(disk.name, uevent);
}

// Plain string order would put "loop10" before "loop9"; comparing lengths first avoids that. Equal
// names give false both ways round, as std::sort requires.
bool KernelNameBefore(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return a.size() < b.size();
    }
    return a < b;
}

const DiskEntry* BlockSnapshot::DiskByNumber(int number) const {
    for (const DiskEntry& disk : disks) {
        if (disk.number == number) {
            return &disk;
        }
    }
    return nullptr;
}

const DiskEntry* BlockSnapshot::DiskByName(const std::string& name) const {
    for (const DiskEntry& disk : disks) {
        if (disk.name == name) {
            return &disk;
        }
    }
    return nullptr;
}

std::optional<VolumeRef> BlockSnapshot::VolumeByLetter(char letter) const {
    if (letter >= 'a' && letter <= 'z') {
        letter = static_cast<char>(letter - 'a' + 'A');
    }
    // Scan hands out letters from C on, so A and B can be refused without a search.
    if (letter < 'C' || letter > 'Z') {
        return std::nullopt;
    }
    // A volume without a letter holds 0, which lies outside C to Z and so cannot match here.
    for (const DiskEntry& disk : disks) {
        if (disk.wholeDeviceVolume && disk.wholeLetter == letter) {
            return VolumeRef{&disk, nullptr, letter};
        }
        for (const PartitionEntry& partition : disk.partitions) {
            if (partition.letter == letter) {
                return VolumeRef{&disk, &partition, letter};
            }
        }
    }
    return std::nullopt;
}

// Asks for one letter after another because the disks are ordered by drive number, which need not
// agree with letter order.
std::vector<VolumeRef> BlockSnapshot::Volumes() const {
    std::vector<VolumeRef> out;
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
        if (auto volume = VolumeByLetter(letter)) {
            out.push_back(*volume);
        }
    }
    return out;
}

BlockModel::BlockModel(const SysRoot& root, UsbTakeover takeover)
    : root_(root), takeover_(std::move(takeover)) {}

// The order of the tests matters. A USB or ATA disk may also show up as a SCSI device, so the
// folders above it are looked at first and plain SCSI is the last choice. The SCSI names are read
// before that, because the USB and ATA branches return early. When nothing fits, the bus keeps its
// default, Other.
void BlockModel::ClassifyBus(DiskEntry& disk) const {
    disk.scsi = root_.Exists(disk.sysPath + "/device/scsi_level");
    if (disk.scsi) {
        if (auto address = root_.Canonical(disk.sysPath + "/device")) {
            // The resolved folder is named after the address, such as "6:0:0:0"; a name without a
            // colon is not taken for one.
            const std::string base = BaseName(*address);
            if (base.find(':') != std::string::npos) {
                disk.scsiAddress = base;
            }
        }
        disk.vendor = TrimRight(root_.ReadRaw(disk.sysPath + "/device/vendor", 256).value_or(""));
        disk.model = TrimRight(root_.ReadRaw(disk.sysPath + "/device/model", 256).value_or(""));
        disk.revision = TrimRight(root_.ReadRaw(disk.sysPath + "/device/rev", 256).value_or(""));
    }

    // A USB interface above the disk ("1-2:1.0", holding bInterfaceClass)
    // whose parent is the USB device (holding idVendor).
    std::string dir = ParentPath(disk.sysPath);
    // Climbs one folder at a time. The length test ends the loop at "/" for a path that does not
    // pass through /sys/devices.
    while (dir.size() > 1 && dir != "/sys/devices") {
        const std::string base = BaseName(dir);
        if (base.find(':') != std::string::npos && root_.Exists(dir + "/bInterfaceClass")) {
            const std::string device = ParentPath(dir);
            if (root_.Exists(device + "/idVendor")) {
                disk.bus = DiskBus::Usb;
                disk.usbDevicePath = device;
                disk.usbDriver = root_.LinkName(dir + "/driver").value_or("");
                // Decided by the driver bound to the interface: with no driver the name is empty,
                // the disk is not counted as storage and its partitions get no letters.
                disk.usbStorage = disk.usbDriver == "usb-storage" || disk.usbDriver == "uas";
                return;
            }
        }
        dir = ParentPath(dir);
    }

    if (disk.sysPath.find("/ata") != std::string::npos) {
        for (const std::string& part : Split(disk.sysPath, '/')) {
            // Looks for a whole path part such as "ata3"; the length test keeps a bare "ata" from
            // reaching the number parser.
            if (part.size() > 3 && StartsWith(part, "ata") &&
                ParseDecimal(part.substr(3)).has_value()) {
                disk.bus = DiskBus::Ata;
                return;
            }
        }
    }
    if (StartsWith(disk.name, "nvme")) {
        disk.bus = DiskBus::Nvme;
        disk.model = TrimRight(root_.ReadRaw(disk.sysPath + "/device/model", 256).value_or(""));
        disk.revision =
            TrimRight(root_.ReadRaw(disk.sysPath + "/device/firmware_rev", 256).value_or(""));
    } else if (StartsWith(disk.name, "vd")) {
        disk.bus = DiskBus::Virtio;
    } else if (StartsWith(disk.name, "mmcblk")) {
        disk.bus = DiskBus::Mmc;
        disk.model = TrimRight(root_.ReadRaw(disk.sysPath + "/device/name", 256).value_or(""));
    } else if (StartsWith(disk.name, "loop")) {
        disk.bus = DiskBus::Loop;
    } else if (disk.scsi) {
        disk.bus = DiskBus::Scsi;
    }
}

DiskEntry BlockModel::ReadDisk(const std::string& name, const std::string& canonical) const {
    DiskEntry disk;
    disk.name = name;
    disk.sysPath = canonical;
    const Uevent uevent = ReadUevent(root_, canonical);
    // DEVNAME is preferred because a node name may contain "/", which sysfs writes as "!" in the
    // folder name.
    disk.devNode = "/dev/" + (uevent.devName.empty() ? name : uevent.devName);
    disk.major = uevent.major;
    disk.minor = uevent.minor;
    disk.key = DiskKeyOf(name, uevent);
    disk.removable = root_.ReadNumber(canonical + "/removable").value_or(0) != 0;
    disk.readOnly = root_.ReadNumber(canonical + "/ro").value_or(0) != 0;
    disk.size512 = root_.ReadNumber(canonical + "/size").value_or(0);
    const auto block = root_.ReadNumber(canonical + "/queue/logical_block_size").value_or(512);
    // A size outside 512 to 65536 is replaced by 512, so users of this field do not get 0.
    disk.logicalBlock = (block >= 512 && block <= 65536) ? static_cast<std::uint32_t>(block) : 512;
    ClassifyBus(disk);
    return disk;
}

std::shared_ptr<const BlockSnapshot> BlockModel::Scan() {
    auto snapshot = std::make_shared<BlockSnapshot>();
    struct PendingPartition {
        std::string disk;
        PartitionEntry entry;
    };
    // Partitions wait here until the listing is done, since a partition may be listed before its
    // disk.
    std::vector<PendingPartition> partitions;

    for (const std::string& name : root_.List("/sys/class/block")) {
        const auto canonical = root_.Canonical("/sys/class/block/" + name);
        if (!canonical) {
            continue;
        }
        if (root_.Exists(*canonical + "/partition")) {
            PartitionEntry entry;
            entry.name = name;
            entry.sysPath = *canonical;
            const Uevent uevent = ReadUevent(root_, *canonical);
            entry.devNode = "/dev/" + (uevent.devName.empty() ? name : uevent.devName);
            entry.major = uevent.major;
            entry.minor = uevent.minor;
            entry.number =
                static_cast<std::uint32_t>(root_.ReadNumber(*canonical + "/partition").value_or(0));
            entry.start512 = root_.ReadNumber(*canonical + "/start").value_or(0);
            entry.size512 = root_.ReadNumber(*canonical + "/size").value_or(0);
            // A partition's folder lies inside its disk's folder, so ".../block/sdb/sdb1" gives
            // "sdb".
            partitions.push_back({BaseName(ParentPath(*canonical)), std::move(entry)});
            continue;
        }
        const bool takenDisk = takeover_.disks.count(name) != 0;
        const bool takenVolume = takeover_.volumes.count(name) != 0;
        // Devices named in the takeover skip this filter; a loop device lives under
        // /sys/devices/virtual and would be dropped by it.
        if (!takenDisk && !takenVolume) {
            if (StartsWith(*canonical, "/sys/devices/virtual/") || StartsWith(name, "sr") ||
                root_.ReadNumber(*canonical + "/device/type").value_or(0) == 5) {
                continue;
            }
        }
        DiskEntry disk = ReadDisk(name, *canonical);
        // Set after ReadDisk because a loop device has no USB driver for ClassifyBus to find. A
        // name in both takeover sets is treated as a whole-device volume, so its partitions get no
        // letters.
        if (takenDisk || takenVolume) {
            disk.usbStorage = true;
            disk.takenForUsb = true;
            disk.wholeDeviceVolume = takenVolume;
        }
        snapshot->disks.push_back(std::move(disk));
    }
    // A partition whose disk was filtered out or could not be read finds no match and is dropped
    // with the pending list.
    for (PendingPartition& pending : partitions) {
        for (DiskEntry& disk : snapshot->disks) {
            if (disk.name == pending.disk) {
                disk.partitions.push_back(std::move(pending.entry));
                break;
            }
        }
    }
    for (DiskEntry& disk : snapshot->disks) {
        std::sort(
            disk.partitions.begin(), disk.partitions.end(),
            [](const PartitionEntry& a, const PartitionEntry& b) { return a.number < b.number; });
    }

    // Guards numbers_ and letters_. The sysfs reads above need no lock, as they touch nothing but
    // this call's own snapshot.
    std::lock_guard lock(mutex_);

    // Physical drive numbers: keep those of present disks, give new disks the
    // lowest free number in kernel-name order.
    std::set<std::string> presentKeys;
    for (const DiskEntry& disk : snapshot->disks) {
        presentKeys.insert(disk.key);
    }
    // Keys of absent disks go first, so a disk that arrives in the same scan can take a number
    // just freed: if drive 1 of 0, 1 and 2 is gone, the new disk becomes 1.
    for (auto it = numbers_.begin(); it != numbers_.end();) {
        it = presentKeys.count(it->first) ? std::next(it) : numbers_.erase(it);
    }
    std::sort(
        snapshot->disks.begin(), snapshot->disks.end(),
        [](const DiskEntry& a, const DiskEntry& b) { return KernelNameBefore(a.name, b.name); });
    for (DiskEntry& disk : snapshot->disks) {
        auto found = numbers_.find(disk.key);
        if (found == numbers_.end()) {
            // Built again for each new disk, so that numbers given earlier in this loop count as
            // used. With 0 and 2 taken, the search stops at 1.
            std::set<int> used;
            for (const auto& [key, number] : numbers_) {
                used.insert(number);
            }
            int number = 0;
            while (used.count(number)) {
                ++number;
            }
            found = numbers_.emplace(disk.key, number).first;
        }
        disk.number = found->second;
    }
    // Puts the disks into the order the snapshot promises; the sort by name above served the
    // numbering.
    std::sort(snapshot->disks.begin(), snapshot->disks.end(),
              [](const DiskEntry& a, const DiskEntry& b) { return a.number < b.number; });

    // Drive letters: only volumes of USB mass-storage disks.
    std::set<std::string> volumeKeys;
    for (const DiskEntry& disk : snapshot->disks) {
        if (!disk.usbStorage) {
            continue;
        }
        if (disk.wholeDeviceVolume) {
            volumeKeys.insert(VolumeKey(disk, nullptr));
        } else {
            for (const PartitionEntry& partition : disk.partitions) {
                volumeKeys.insert(VolumeKey(disk, &partition));
            }
        }
    }
    // As with the numbers, letters of volumes that are gone are freed before new ones are given.
    for (auto it = letters_.begin(); it != letters_.end();) {
        it = volumeKeys.count(it->first) ? std::next(it) : letters_.erase(it);
    }
    // Reads and changes letters_, so it may run only while the lock is held.
    auto letterFor = [this](const std::string& key) -> char {
        if (auto found = letters_.find(key); found != letters_.end()) {
            return found->second;
        }
        std::set<char> used;
        for (const auto& [volume, letter] : letters_) {
            used.insert(letter);
        }
        // When no letter is free, nothing is stored for the key, so the next scan tries again.
        for (char letter = 'C'; letter <= 'Z'; ++letter) {
            if (!used.count(letter)) {
                letters_.emplace(key, letter);
                return letter;
            }
        }
        return 0; // every letter taken: the volume has none
    };
    // New volumes are served by drive number, then by partition number: with C taken, a new disk's
    // partitions 1 and 2 get D and E.
    for (DiskEntry& disk : snapshot->disks) {
        if (!disk.usbStorage) {
            continue;
        }
        if (disk.wholeDeviceVolume) {
            disk.wholeLetter = letterFor(VolumeKey(disk, nullptr));
        } else {
            for (PartitionEntry& partition : disk.partitions) {
                partition.letter = letterFor(VolumeKey(disk, &partition));
            }
        }
    }
    return snapshot;
}

} // namespace linuxbackend
