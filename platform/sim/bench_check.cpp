/*
 * Refuses a bench whose parts contradict each other. CheckBench goes through disks, spanned
 * stretches, controllers with their hubs, USB devices, holders and faults in that order, and the
 * later steps look things up in the maps that the earlier ones fill. Each problem goes to Fail
 * with a JSON pointer to its place, and the code after such a call counts on Fail not returning.
 * ShortImageProblem stands apart: it looks at an image file and returns its message as text.
 */
#include "platform/sim/bench_check.h"

#include "platform/sim/bench_json.h"
#include "platform/sim/usb_topology.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace sim {
namespace {

using bench_json::Fail;

// Every USB device of the bench with its place, in bench order.
struct PlacedDevice {
    // Points into the Bench being checked, so it is valid only while that bench stays alive and
    // unchanged.
    const UsbDeviceDesc* device;
    std::string place;
};

// Walks depth first: the hub's own name and device, then each port in order, the port's device
// before the hub plugged into it. The place grows with the recursion, for example
// /controllers/0/rootHub/ports/2/hub/ports/0/device, so a later refusal can point at the exact
// entry.
void CollectHub(const UsbHubDesc& hub, const std::string& place, std::vector<PlacedDevice>& devices,
                std::vector<std::pair<std::string, std::string>>& hubNames) {
    hubNames.emplace_back(hub.name, place + "/name");
    if (hub.device) {
        devices.push_back({&*hub.device, place + "/device"});
    }
    for (std::size_t i = 0; i < hub.ports.size(); ++i) {
        const std::string portPlace = place + "/ports/" + std::to_string(i);
        if (hub.ports[i].device) {
            devices.push_back({&*hub.ports[i].device, portPlace + "/device"});
        }
        if (hub.ports[i].hub) {
            CollectHub(*hub.ports[i].hub, portPlace + "/hub", devices, hubNames);
        }
    }
}

// The first sector after the GPT's primary structures, and the number of
// sectors its backup needs at the end of the disk.
std::uint64_t GptReservedSectors(std::uint32_t sectorBytes) {
    // The division rounds up: 16384 bytes of entries take 32 sectors of 512 bytes or 4 of 4096, so
    // with the header the result is 33 or 5.
    return 1 + (128 * 128 + sectorBytes - 1) / sectorBytes; // header + 128 entries
}

// Holds each partition against the sectors its partition style leaves usable and against the
// partitions listed before it. The disk needs at least one sector, because the last usable sector
// is computed as sectors - 1 in unsigned arithmetic.
void CheckPartitions(const DiskDesc& disk, const std::string& place) {
    const std::string partPlace = place + "/partitions";
    if (disk.partitionStyle == "raw" && !disk.partitions.empty()) {
        Fail(partPlace, "a raw disk has no partitions (the whole disk is its volume)");
    }
    if (disk.partitionStyle == "mbr" && disk.partitions.size() > 4) {
        Fail(partPlace, "an MBR holds at most 4 primary partitions, found " +
                            std::to_string(disk.partitions.size()));
    }
    if (disk.partitionStyle == "gpt" && disk.partitions.size() > 128) {
        Fail(partPlace, "a GPT holds at most 128 partitions");
    }
    std::uint64_t firstUsable = 1;
    std::uint64_t lastUsable = disk.sectors - 1; // inclusive
    if (disk.partitionStyle == "gpt") {
        const std::uint64_t reserved = GptReservedSectors(disk.sectorBytes);
        // Sector 0 precedes the primary structures. With 512-byte sectors reserved is 33, so the
        // first usable sector is 34, and on a disk of 1000 sectors the last usable one is 1000 - 1
        // - 33 = 966.
        firstUsable = 1 + reserved;
        // Sector 0 and two copies of the structures take 2 * 33 + 1 = 67 sectors of 512 bytes, so
        // a disk of 67 has no usable sector left. Such a disk is accepted as long as it lists no
        // partitions. Leaving here also keeps the subtraction below from wrapping on a tiny disk.
        if (disk.sectors <= 2 * reserved + 1) {
            if (!disk.partitions.empty()) {
                Fail(partPlace, "the disk is too small for a GPT");
            }
            return;
        }
        lastUsable = disk.sectors - 1 - reserved;
    }
    for (std::size_t i = 0; i < disk.partitions.size(); ++i) {
        const PartitionDesc& p = disk.partitions[i];
        const std::string here = partPlace + "/" + std::to_string(i);
        if (p.start < firstUsable) {
            Fail(here + "/start", "the partition starts at sector " + std::to_string(p.start) +
                                      ", inside the partition table (first usable sector " +
                                      std::to_string(firstUsable) + ")");
        }
        // The order of the tests keeps the arithmetic from wrapping: the first makes the
        // subtraction in the second valid, and the second bounds the sum used in the third. On the
        // GPT disk of 1000 sectors, a partition at 900 may have 67 sectors (its last is 966) but
        // not 68.
        if (p.sectors > disk.sectors || p.start > disk.sectors - p.sectors ||
            p.start + p.sectors - 1 > lastUsable) {
            Fail(here, "the partition (sectors " + std::to_string(p.start) + " to " +
                           std::to_string(p.start + p.sectors - 1) +
                           ") ends past the end of its disk (last usable sector " +
                           std::to_string(lastUsable) + ")");
        }
        if (disk.partitionStyle == "mbr" &&
            (p.start > std::numeric_limits<std::uint32_t>::max() ||
             p.sectors > std::numeric_limits<std::uint32_t>::max())) {
            Fail(here, "an MBR entry holds 32-bit sector numbers");
        }
        // Looking only at earlier partitions still compares every pair once, and those have
        // already passed the range test, so the sums below cannot wrap.
        for (std::size_t j = 0; j < i; ++j) {
            const PartitionDesc& q = disk.partitions[j];
            // The ranges exclude their end: a partition of 50 sectors at 100 and one that starts
            // at 150 touch without overlapping, since 150 < 100 + 50 is false.
            if (p.start < q.start + q.sectors && q.start < p.start + p.sectors) {
                Fail(here,
                     "the partition overlaps partition " + std::to_string(j) + " of the disk");
            }
        }
    }
}

void CheckDrive(const AtaDriveDesc& drive, const std::string& place) {
    if (drive.logicalSectorBytes != 512 && drive.logicalSectorBytes != 4096) {
        Fail(place + "/logicalSectorBytes",
             "a sector holds 512 or 4096 bytes, not " + std::to_string(drive.logicalSectorBytes));
    }
}

// The operations a fault can name, and on which kinds of target each one
// fires. A fault is matched by its exact target and operation text, so one
// that names anything else (a typo such as "wirte", an operation of another
// kind of target) would never fire and the run it was meant to break would
// succeed.
enum TargetKind : unsigned {
    // One bit per kind, so a table row can combine several kinds. The value 0 stays free to mean
    // that no kind was recognised.
    kDisk = 1,
    kVolume = 2,
    kBridge = 4,
    kDrive = 8,
    kUsb = 16,
};

struct FaultOperation {
    std::string_view name;
    unsigned targets;
    bool emulatorOnly; // fired by tarvo-usb-emu's SCSI target, not by tarvo-sim
};

// The row order is also the order in which a refusal lists the operations. The ata: operations
// have no row because they are a pattern, which IsAtaOperation recognises.
constexpr FaultOperation kFaultOperations[] = {
    {"open", kDisk | kVolume, false},
    {"read", kDisk | kVolume, false},
    {"write", kDisk | kVolume, false},
    {"verify", kDisk | kVolume, false},
    {"lock", kDisk | kVolume, false},
    {"dismount", kDisk | kVolume, false},
    {"setPartitionType", kDisk | kVolume, false},
    {"setLayout", kDisk, false},
    {"updateProperties", kDisk, false},
    {"readCapacity", kDisk, false},
    {"passThrough", kDisk | kBridge, false},
    {"format", kVolume, false},
    {"volumeInformation", kVolume, false},
    {"setLabel", kVolume, false},
    {"inquiry", kBridge, false},
    {"identify", kDrive, false},
    {"descriptor", kUsb, false},
    {"command", kUsb, true},
};

constexpr std::pair<std::string_view, unsigned> kTargetKinds[] = {
    {"disk", kDisk}, {"volume", kVolume}, {"bridge", kBridge}, {"drive", kDrive}, {"usb", kUsb},
};

// "ata:<two lower-case hex digits>": the ATA command the drive is sent.
bool IsAtaOperation(std::string_view operation) {
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    // The size test comes first: it makes the two indexed characters exist and rules out trailing
    // text. "ata:b0" passes, while "ata:B0" does not, because upper-case digits would not match
    // the exact text of the operation.
    return operation.size() == 6 && operation.substr(0, 4) == "ata:" && hex(operation[4]) &&
           hex(operation[5]);
}

// The operations that fire on `kind` in `program`, for the refusal.
std::string OperationsOf(unsigned kind, BenchProgram program) {
    std::string list;
    for (const FaultOperation& op : kFaultOperations) {
        // For a usb: target this gives "descriptor" with Simulator, but "descriptor, command" with
        // AnyProgram.
        if ((op.targets & kind) != 0 && (!op.emulatorOnly || program != BenchProgram::Simulator)) {
            list += (list.empty() ? "" : ", ") + std::string(op.name);
        }
    }
    if (kind == kDrive) {
        // The leading comma is right because the table always supplies "identify" for drives, so
        // the list is not empty here.
        list += ", ata:<two lower-case hex digits>";
    }
    return list;
}

// Turns the text before the first colon into a target kind, then looks for a row that has both the
// operation's name and that kind. A row with the right name but another kind is passed over, so
// "identify" on a bridge: target reaches the last refusal, which lists what does fire there.
void CheckFaultOperation(const FaultDesc& fault, const std::string& place, BenchProgram program) {
    const std::string_view target = fault.target;
    const std::string_view kindName = target.substr(0, target.find(':'));
    unsigned kind = 0;
    for (const auto& [name, bit] : kTargetKinds) {
        if (name == kindName) {
            kind = bit;
        }
    }
    if (kind == 0) {
        Fail(place + "/target",
             "no operation fires on the target \"" + fault.target +
                 "\": a fault names a disk:, volume:, bridge:, drive: or usb: target");
    }
    if (kind == kDrive && IsAtaOperation(fault.operation)) {
        return;
    }
    for (const FaultOperation& op : kFaultOperations) {
        if (op.name != fault.operation || (op.targets & kind) == 0) {
            continue;
        }
        if (op.emulatorOnly && program == BenchProgram::Simulator) {
            Fail(place + "/operation", "the operation \"" + fault.operation +
                                           "\" fires only in tarvo-usb-emu, never in tarvo-sim "
                                           "(tarvo-sim's operations of " +
                                           std::string(kindName) +
                                           ": targets: " + OperationsOf(kind, program) + ")");
        }
        return;
    }
    Fail(place + "/operation",
         "the operation \"" + fault.operation + "\" never fires on a " + std::string(kindName) +
             ": target (its operations: " + OperationsOf(kind, program) + ")");
}

// True when the file system of `folder` refuses a file of `bytes` (EFBIG),
// tried on a nameless file that is gone when closed.
bool FolderCannotHold(const std::filesystem::path& folder, std::uint64_t bytes) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Failing to create the probe file says nothing about the size limit, so it does not count
        // as a refusal.
        return false;
    }
    // ftruncate sets the length without writing the data. errno is read before close, which could
    // change it, and errors other than EFBIG do not count.
    const bool refused = ::ftruncate(fd, static_cast<off_t>(bytes)) != 0 && errno == EFBIG;
    ::close(fd);
    return refused;
}

} // namespace

// Returns the message for an image that exists but is shorter than its disk. The result is empty
// when stat fails (for example because there is no file yet), when the file is long enough, or
// when its folder could not hold the full length and the advice to lengthen it could not be
// followed.
std::string ShortImageProblem(const std::filesystem::path& path, const DiskDesc& disk) {
    struct stat info {};
    const std::uint64_t diskBytes = disk.sectors * disk.sectorBytes;
    // stat must succeed before info is read, and the probe file comes last, so it is made only for
    // an existing short image.
    if (::stat(path.c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) >= diskBytes ||
        FolderCannotHold(path.parent_path(), diskBytes)) {
        return {};
    }
    return path.string() + " holds " + std::to_string(info.st_size) +
           " bytes, shorter than its disk of " + std::to_string(diskBytes) + " bytes (" +
           std::to_string(disk.sectors) + " sectors of " + std::to_string(disk.sectorBytes) +
           "); lengthen it (truncate -s " + std::to_string(diskBytes) +
           " IMAGE) or give the disk fewer sectors";
}

// Returning normally means the bench passed; the first problem found ends the check.
void CheckBench(const Bench& bench, BenchProgram program) {
    std::map<std::string, std::string> ids; // id → place of its first use
    // Disks, controllers and USB devices share one set of ids, so a disk and a device cannot have
    // the same one. emplace leaves an existing entry alone, which lets the message name the first
    // use.
    auto claimId = [&ids](const std::string& id, const std::string& place) {
        auto [it, inserted] = ids.emplace(id, place);
        if (!inserted) {
            Fail(place, "duplicate id \"" + id + "\" (already used at " + it->second + ")");
        }
    };

    // Disk id to index in bench.disks. The first loop completes it before the later steps look
    // disks up.
    std::map<std::string, std::size_t> diskIndex;
    std::set<char> letters;
    std::map<std::string, std::string> images;
    for (std::size_t i = 0; i < bench.disks.size(); ++i) {
        const DiskDesc& disk = bench.disks[i];
        const std::string place = "/disks/" + std::to_string(i);
        claimId(disk.id, place + "/id");
        diskIndex[disk.id] = i;
        // Dividing the limit avoids the overflow that sectors * sectorBytes could have. With
        // 4096-byte sectors, 16 TiB allows 4294967296 sectors.
        if (disk.sectors > kMaxDiskBytes / disk.sectorBytes) {
            Fail(place + "/sectors", std::to_string(disk.sectors) + " sectors of " +
                                         std::to_string(disk.sectorBytes) +
                                         " bytes exceed the largest disk of 16 TiB");
        }
        // The paths are compared as normalised text, so "a/../x.img" and "x.img" count as one
        // image.
        auto [it, fresh] = images.emplace(disk.image.lexically_normal().string(), place);
        if (!fresh) {
            Fail(place + "/image",
                 "the image \"" + disk.image.string() + "\" is already used by " + it->second);
        }
        CheckPartitions(disk, place);
        for (std::size_t p = 0; p < disk.partitions.size(); ++p) {
            if (auto letter = disk.partitions[p].letter) {
                // The set covers all disks, so a letter repeated on another disk is refused too.
                if (!letters.insert(*letter).second) {
                    Fail(place + "/partitions/" + std::to_string(p) + "/letter",
                         std::string("the letter ") + *letter + " is given twice");
                }
            }
        }
        if (disk.sataDrive) {
            CheckDrive(*disk.sataDrive, place + "/sata/drive");
        }
    }
    // Spanned volumes: the second stretch must lie on another existing disk.
    for (std::size_t i = 0; i < bench.disks.size(); ++i) {
        // This needs a pass of its own, because a stretch may name a disk that comes later in the
        // list.
        for (std::size_t p = 0; p < bench.disks[i].partitions.size(); ++p) {
            const auto& also = bench.disks[i].partitions[p].alsoOn;
            if (!also) {
                continue;
            }
            const std::string here =
                "/disks/" + std::to_string(i) + "/partitions/" + std::to_string(p) + "/alsoOn";
            auto other = diskIndex.find(also->disk);
            if (other == diskIndex.end() || other->second == i) {
                Fail(here + "/disk", "\"" + also->disk + "\" is not another disk of the bench");
            }
            const DiskDesc& target = bench.disks[other->second];
            // Written without a sum, so it cannot wrap. On a disk of 1000 sectors, a stretch of
            // 200 may start at 800 but not at 801.
            if (also->sectors > target.sectors || also->start > target.sectors - also->sectors) {
                Fail(here, "the stretch ends past the end of disk \"" + target.id + "\"");
            }
        }
    }

    std::vector<PlacedDevice> devices;
    std::vector<std::pair<std::string, std::string>> hubNames;
    std::set<int> fixedNumbers;
    for (std::size_t i = 0; i < bench.controllers.size(); ++i) {
        const UsbControllerDesc& c = bench.controllers[i];
        const std::string place = "/controllers/" + std::to_string(i);
        claimId(c.id, place + "/id");
        if (c.fixedNumber && !fixedNumbers.insert(*c.fixedNumber).second) {
            Fail(place + "/fixedNumber",
                 "HCD" + std::to_string(*c.fixedNumber) + " is given twice");
        }
        if (c.rootHub) {
            // Only gathers devices and hub names; they are checked once all controllers are in, so
            // duplicates across controllers are found as well.
            CollectHub(*c.rootHub, place + "/rootHub", devices, hubNames);
        }
    }
    // The system finds a hub by its name without regard to letter case, so
    // two names that differ only in case name one hub.
    std::map<std::string, std::string> seenHubNames;
    for (const auto& [name, place] : hubNames) {
        auto [it, fresh] = seenHubNames.emplace(usb::AsciiLower(name), place);
        if (!fresh) {
            Fail(place, "duplicate hub name \"" + name + "\" (already used at " + it->second + ")");
        }
    }
    // Disk id to the place of the device that presents it. The interface path check below also
    // uses it to tell USB disks from SATA ones.
    std::map<std::string, std::string> diskUsers;
    for (const PlacedDevice& placed : devices) {
        const UsbDeviceDesc& d = *placed.device;
        claimId(d.id, placed.place + "/id");
        if (d.drive) {
            CheckDrive(*d.drive, placed.place + "/drive");
        }
        if (!d.disk) {
            continue;
        }
        auto disk = diskIndex.find(*d.disk);
        if (disk == diskIndex.end()) {
            Fail(placed.place + "/disk", "no disk has the id \"" + *d.disk + "\"");
        }
        auto [it, fresh] = diskUsers.emplace(*d.disk, placed.place);
        if (!fresh) {
            Fail(placed.place + "/disk",
                 "the disk \"" + *d.disk + "\" is already presented by " + it->second);
        }
        if (bench.disks[disk->second].sataService) {
            Fail(placed.place + "/disk", "the disk \"" + *d.disk + "\" is a SATA disk");
        }
    }

    // Two USB disks with one interface path (same vendor, product, revision
    // and serial number) could not be told apart: the system would list one.
    std::map<std::string, std::string> diskPaths; // lower-case path → its device's place
    for (const usb::DiskEntry& disk : usb::BuildTopology(bench).disks) {
        const auto user = diskUsers.find(disk.desc->id);
        if (user == diskUsers.end()) {
            continue; // a SATA disk
        }
        auto [it, fresh] = diskPaths.emplace(usb::AsciiLower(disk.interfacePath), user->second);
        if (!fresh) {
            Fail(user->second, "the disk would have the interface path \"" + disk.interfacePath +
                                   "\" of the disk presented by " + it->second);
        }
    }

    for (std::size_t i = 0; i < bench.holders.size(); ++i) {
        const std::string place = "/holders/" + std::to_string(i) + "/volume";
        const std::string& v = bench.holders[i].volume;
        // Only the form is checked: no partition has to carry the letter.
        if (v.size() == 1 && v[0] >= 'C' && v[0] <= 'Z') {
            continue;
        }
        // "disk:<id>:<partition number>"
        const auto colon = v.rfind(':');
        // rfind from position 0 tests for the prefix, and colon is the last colon in the text. In
        // "disk:a" that is the prefix's own, at 4, so the missing partition number is caught by
        // colon < 5. In "disk:a:2" it is at 6, which gives the id "a" and the number "2".
        if (v.rfind("disk:", 0) != 0 || colon == std::string::npos || colon < 5) {
            Fail(place,
                 "expected a drive letter C..Z or \"disk:<id>:<partition number>\", found \"" + v +
                     "\"");
        }
        const std::string id = v.substr(5, colon - 5);
        const std::string number = v.substr(colon + 1);
        if (diskIndex.find(id) == diskIndex.end()) {
            Fail(place, "no disk has the id \"" + id + "\"");
        }
        // The length and digit tests must precede stoi, which throws on text that is no number or
        // does not fit an int. What gets through is at most 999, and then "0" and "129" are
        // refused by value.
        if (number.empty() || number.size() > 3 ||
            !std::all_of(number.begin(), number.end(),
                         [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(number) < 1 || std::stoi(number) > 128) {
            Fail(place, "the partition number \"" + number + "\" is not 1..128");
        }
    }

    for (std::size_t i = 0; i < bench.faults.size(); ++i) {
        const std::string place = "/faults/" + std::to_string(i) + "/target";
        const std::string& t = bench.faults[i].target;
        if (t == "system") {
            continue;
        }
        const auto colon = t.find(':');
        const std::string kind = colon == std::string::npos ? t : t.substr(0, colon);
        const std::string rest = colon == std::string::npos ? "" : t.substr(colon + 1);
        // A volume is named by its letter and not by an id, so it skips the id lookup below.
        if (kind == "volume") {
            if (rest.size() != 1 || rest[0] < 'C' || rest[0] > 'Z') {
                Fail(place, "expected \"volume:<letter C..Z>\", found \"" + t + "\"");
            }
            continue;
        }
        if (kind != "disk" && kind != "bridge" && kind != "drive" && kind != "usb") {
            Fail(place,
                 "unknown target \"" + t + "\" (disk:, volume:, bridge:, drive:, usb: or system)");
        }
        auto known = ids.find(rest);
        const bool isDisk = diskIndex.count(rest) != 0;
        // A disk: target must be a disk, and a bridge: or usb: target must not be one. A drive:
        // target may be either, since a drive sits behind a USB bridge or on a SATA port.
        if (known == ids.end() || (kind == "disk" && !isDisk) ||
            ((kind == "bridge" || kind == "usb") && isDisk)) {
            Fail(place, "no " + std::string(kind == "disk" ? "disk" : "device") + " has the id \"" +
                            rest + "\"");
        }
    }
    for (std::size_t i = 0; i < bench.faults.size(); ++i) {
        // Runs after all targets have passed the loop above, so a bad target anywhere is reported
        // before a bad operation.
        CheckFaultOperation(bench.faults[i], "/faults/" + std::to_string(i), program);
    }
}

} // namespace sim
