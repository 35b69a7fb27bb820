// The machine's disks, volumes and drive letters, devices coming and going,
// scripted faults. Storage operations on handles are in machine_storage.cpp.

#include "platform/platform.h"
#include "platform/sim/bench_check.h"
#include "platform/sim/machine_impl.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>

namespace sim {
namespace {

namespace fs = std::filesystem;

// Depth-first search through a hub and the hubs below it, looking at a port's own device before
// the hub on that port. The pointer returned points into the bench description and is good only as
// long as that description is.
const UsbDeviceDesc* FindDeviceInHub(const UsbHubDesc& hub, const std::string& diskId) {
    for (const UsbPortDesc& port : hub.ports) {
        if (port.device && port.device->disk && *port.device->disk == diskId) {
            return &*port.device;
        }
        if (port.hub) {
            if (const UsbDeviceDesc* d = FindDeviceInHub(*port.hub, diskId)) {
                return d;
            }
        }
    }
    return nullptr;
}

// Maps each device id to the id of the hub device it hangs on, with "" for what sits directly on a
// root hub. DevicePresentLocked climbs this map to learn whether something above a device has been
// unplugged.
void CollectParents(const UsbHubDesc& hub, const std::string& hubDevice,
                    std::map<std::string, std::string>& parents) {
    for (const UsbPortDesc& port : hub.ports) {
        if (port.device) {
            parents[port.device->id] = hubDevice;
        }
        if (port.hub) {
            const std::string inner = port.hub->device ? port.hub->device->id : "";
            if (!inner.empty()) {
                parents[inner] = hubDevice;
            }
            // A hub without a device of its own has no id to point to, so its children are tied to
            // the next hub device above it. Without this the chain upwards would end there.
            CollectParents(*port.hub, inner.empty() ? hubDevice : inner, parents);
        }
    }
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // The casts matter: std::toupper is undefined for a negative char, which a byte above 127
        // is where char is signed.
        if (std::toupper(static_cast<unsigned char>(text[i])) !=
            std::toupper(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// Drops the four characters of either prefix, in a view that still points into the caller's text.
// A path without a prefix gives an empty view, which both parsers below reject, so a bare "C:" is
// not taken for a device path.
std::string_view StripDevicePrefix(std::string_view path) {
    if (StartsWithNoCase(path, "\\\\.\\") || StartsWithNoCase(path, "\\\\?\\")) {
        return path.substr(4);
    }
    return {};
}

// The table a disk would have: read from its existing image, or made from the
// bench's partitions for an image still to be created.
PartitionTable TableFromDesc(const DiskDesc& desc, std::uint32_t signature) {
    PartitionTable table;
    if (desc.partitionStyle == "raw") {
        return table;
    }
    table.style = desc.partitionStyle == "gpt" ? platform::PartitionStyle::Gpt
                                               : platform::PartitionStyle::Mbr;
    table.signature = signature;
    // Partitions are numbered from 1 in the order of the bench. The MBR type byte has no meaning
    // on GPT, so it is stored as 0 there.
    std::uint32_t number = 1;
    for (const PartitionDesc& p : desc.partitions) {
        table.partitions.push_back(TablePartition{
            number++, p.start, p.sectors,
            table.style == platform::PartitionStyle::Gpt ? std::uint8_t{0} : p.type, p.boot});
    }
    return table;
}

// The signature comes from the disk's id alone, so building the same bench again gives the same
// one. A CRC of 0 is swapped for a fixed value, so the result is never 0.
std::uint32_t SignatureOf(const std::string& id) {
    const std::uint32_t crc = Crc32(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
    return crc == 0 ? 0x54415256u : crc;
}

// Reads the table straight from the file, because Build needs it before any ImageDisk is opened. A
// file that cannot be opened gives an empty table.
PartitionTable ReadTableFromFile(const fs::path& path, const DiskDesc& desc) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    // Fills the whole span, going on after short reads and signals. Block 2 with 512-byte sectors
    // starts at byte 1024, and if 200 bytes have arrived the next read starts at 1224.
    auto reader = [fd, &desc](std::uint64_t lba, std::span<std::uint8_t> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t got = ::pread(fd, out.data() + done, out.size() - done,
                                        static_cast<off_t>(lba * desc.sectorBytes + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // The end of the file counts as success with zeros for the rest, as a sparse disk
            // would read. A real error also leaves zeros but returns false, so the caller never
            // sees stale bytes in the buffer.
            if (got <= 0) {
                std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(),
                          std::uint8_t{0});
                return got == 0;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    };
    PartitionTable table = ReadPartitionTable(reader, desc.sectors, desc.sectorBytes);
    ::close(fd);
    return table;
}

// Writes a new disk's partition table into its image.
bool WriteInitialTable(ImageDisk& disk, const DiskDesc& desc, std::uint32_t signature) {
    if (desc.partitionStyle == "raw") {
        return true;
    }
    const PartitionTable table = TableFromDesc(desc, signature);
    // GPT needs several separate writes, and the first that fails ends the work; an MBR is the
    // single sector at block 0. A failure leaves the image half done, and Build then removes it.
    if (desc.partitionStyle == "gpt") {
        for (const TableWrite& w : BuildGpt(table.partitions, desc.sectors, desc.sectorBytes,
                                            desc.heads, desc.sectorsPerTrack)) {
            if (!disk.WriteBlocks(w.lba, w.bytes)) {
                return false;
            }
        }
        return true;
    }
    const auto sector =
        BuildMbr(table.partitions, signature, desc.sectorBytes, desc.heads, desc.sectorsPerTrack);
    return disk.WriteBlocks(0, sector);
}

} // namespace

// nullptr means no USB device in the bench carries this disk. ComputeDiskPresent then goes by the
// disk's own unplugged flag alone.
const UsbDeviceDesc* UsbDeviceOfDisk(const Bench& bench, const std::string& diskId) {
    for (const UsbControllerDesc& c : bench.controllers) {
        if (c.rootHub) {
            if (const UsbDeviceDesc* d = FindDeviceInHub(*c.rootHub, diskId)) {
                return d;
            }
        }
    }
    return nullptr;
}

// Turns a path such as \\.\PhysicalDrive12 into 12, in upper or lower case. The number is an index
// into the bench's disks; whether such a disk exists is for DiskByNumber to say.
std::optional<int> ParsePhysicalDrivePath(std::string_view path) {
    std::string_view rest = StripDevicePrefix(path);
    if (!StartsWithNoCase(rest, "PHYSICALDRIVE")) {
        return std::nullopt;
    }
    rest.remove_prefix(13);
    // At least one digit and at most three, so the sum below stays at 999 or less and cannot
    // overflow.
    if (rest.empty() || rest.size() > 3) {
        return std::nullopt;
    }
    int n = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        n = n * 10 + (c - '0');
    }
    return n;
}

// Accepts exactly a prefix, one letter and a colon: \\.\c: gives 'C'. With a backslash after the
// colon the rest is three characters long and is refused, since that names the root folder and not
// the volume.
std::optional<char> ParseVolumePath(std::string_view path) {
    const std::string_view rest = StripDevicePrefix(path);
    if (rest.size() != 2 || rest[1] != ':') {
        return std::nullopt;
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    if (letter < 'A' || letter > 'Z') {
        return std::nullopt;
    }
    return letter;
}

std::unique_ptr<Machine> Machine::Create(const Bench& bench, const MachineOptions& options,
                                         std::string* error) {
    return MachineImpl::Build(bench, options, error);
}

MachineImpl::MachineImpl(const Bench& bench, const MachineOptions& options)
    : bench_(bench), options_(options) {}

MachineImpl::~MachineImpl() = default;

// Works in three steps so that a bad bench leaves the disk images alone: check every image, lay
// out volumes and holders in memory, and only then write. On failure it returns nullptr with a
// message naming the place in the bench.
std::unique_ptr<MachineImpl> MachineImpl::Build(const Bench& bench, const MachineOptions& options,
                                                std::string* error) {
    std::string scratch;
    if (error == nullptr) {
        error = &scratch;
    }
    const std::string& name = bench.nameForMessages;
    // Declared ahead of the lock taken further down, so that on an early return the lock is
    // released before the machine and its mutex are destroyed.
    std::unique_ptr<MachineImpl> machine(new MachineImpl(bench, options));
    if (options.stateDir.empty()) {
        *error = name + ": /: no state folder given for the disk images";
        return nullptr;
    }
    if (fs::exists(options.stateDir) && !fs::is_directory(options.stateDir)) {
        *error = name + ": /: the state folder " + options.stateDir.string() + " is not a folder";
        return nullptr;
    }

    // 1. Where every image is, whether it exists and can be used or made.
    //    Nothing is written until every disk has passed.
    std::vector<fs::path> paths;
    // paths, create and tables grow together, one entry for each disk, and are read by disk index
    // in the later steps. Each way through the loop that does not return must add to all three.
    std::vector<bool> create;
    std::vector<PartitionTable> tables;
    for (std::size_t i = 0; i < bench.disks.size(); ++i) {
        const DiskDesc& desc = bench.disks[i];
        const std::string place = name + ": /disks/" + std::to_string(i) + "/image: ";
        const fs::path path = desc.image.is_absolute() ? desc.image : options.stateDir / desc.image;
        std::error_code ec;
        const auto status = fs::status(path, ec);
        if (fs::exists(status)) {
            if (!fs::is_regular_file(status)) {
                *error = place + path.string() + " is not a regular file";
                return nullptr;
            }
            if (::access(path.c_str(), R_OK | W_OK) != 0) {
                *error = place + path.string() +
                         " cannot be opened for reading and writing: " + std::strerror(errno);
                return nullptr;
            }
            if (const std::string problem = ShortImageProblem(path, desc); !problem.empty()) {
                *error = place + problem;
                return nullptr;
            }
            create.push_back(false);
            tables.push_back(ReadTableFromFile(path, desc));
        } else {
            // The image's folder must exist (or be the state folder, made below)
            // and be writable.
            const fs::path parent = path.parent_path();
            // Compared in normal form, so that a state folder reached through "." or ".." parts is
            // still recognised. Only this one folder may be missing, since step 3 makes it and no
            // other.
            const bool inState = parent.lexically_normal() == options.stateDir.lexically_normal();
            bool usable = false;
            if (fs::is_directory(parent, ec)) {
                // Making a file in a folder takes the right to search it as well as to write to
                // it.
                usable = ::access(parent.c_str(), W_OK | X_OK) == 0;
            } else if (inState) {
                // The state folder itself will be made: its nearest existing
                // ancestor must be writable.
                fs::path ancestor = parent;
                // Climbs until something exists. The comparison with its own parent stops the loop
                // at the root, whose parent is itself, and an empty path stops it for relative
                // names.
                while (!ancestor.empty() && !fs::exists(ancestor, ec) &&
                       ancestor != ancestor.parent_path()) {
                    ancestor = ancestor.parent_path();
                }
                usable =
                    fs::is_directory(ancestor, ec) && ::access(ancestor.c_str(), W_OK | X_OK) == 0;
            }
            if (!usable) {
                *error =
                    place + "the image " + path.string() +
                    " is missing and cannot be created (its folder is missing or not writable)";
                return nullptr;
            }
            create.push_back(true);
            tables.push_back(TableFromDesc(desc, SignatureOf(desc.id)));
        }
        paths.push_back(path);
    }
    // Two disks on one file would overwrite each other. Comparing the normal forms finds equal
    // names, also for images not yet made; fs::equivalent finds one file under two names, such as
    // a link, but needs both files to exist.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            std::error_code ec;
            if (paths[i].lexically_normal() == paths[j].lexically_normal() ||
                (!create[i] && !create[j] && fs::equivalent(paths[i], paths[j], ec))) {
                *error = name + ": /disks/" + std::to_string(i) + "/image: " + paths[i].string() +
                         " is already the image of /disks/" + std::to_string(j);
                return nullptr;
            }
        }
    }

    // 2. Presence, volumes and letters as they will be, and the holders.
    for (const UsbControllerDesc& c : bench.controllers) {
        if (c.rootHub) {
            CollectParents(*c.rootHub, "", machine->parentDevice_);
        }
    }
    std::vector<const UsbDeviceDesc*> allDevices;
    // A std::function and not a plain lambda, because it has to call itself for hubs inside hubs.
    std::function<void(const UsbHubDesc&)> collect = [&](const UsbHubDesc& hub) {
        if (hub.device) {
            allDevices.push_back(&*hub.device);
        }
        for (const UsbPortDesc& port : hub.ports) {
            if (port.device) {
                allDevices.push_back(&*port.device);
            }
            if (port.hub) {
                collect(*port.hub);
            }
        }
    };
    for (const UsbControllerDesc& c : bench.controllers) {
        if (c.rootHub) {
            collect(*c.rootHub);
        }
    }
    for (const UsbDeviceDesc* d : allDevices) {
        // These are the ids besides the disks' own that Plug and Unplug accept. Hubs are among
        // them, so unplugging a hub takes along what hangs on it.
        machine->deviceIds_.insert(d->id);
        if (!d->present) {
            machine->unplugged_[d->id] = true;
        }
    }
    for (const DiskDesc& desc : bench.disks) {
        if (!desc.present) {
            machine->unplugged_[desc.id] = true;
        }
        for (const PartitionDesc& p : desc.partitions) {
            if (p.letter) {
                // Letters are remembered by disk id and start sector, not by partition number, so
                // a partition that is renumbered but not moved finds its letter again.
                machine->rememberedLetters_[{desc.id, p.start}] = *p.letter;
            }
        }
    }
    // Disks are built without images first so that volumes and holders can
    // be checked before anything is written.
    std::lock_guard lock(machine->mutex_);
    // A disk's place in disks_ is its place in bench.disks and also its physical number.
    // AddVolumes finds the description by that index, so the vector must keep its order and size
    // from here on.
    machine->disks_.resize(bench.disks.size());
    for (std::size_t i = 0; i < bench.disks.size(); ++i) {
        machine->disks_[i].table = tables[i];
        machine->disks_[i].raw = bench.disks[i].partitionStyle == "raw";
    }
    // Letters: remembered ones first (in drive order), then the lowest free.
    for (std::size_t i = 0; i < bench.disks.size(); ++i) {
        // Disks that start out absent get no volumes and take up no letters now; ApplyPresence
        // adds them when they are plugged in.
        if (machine->ComputeDiskPresent(bench.disks[i])) {
            machine->AddVolumes(machine->disks_[i], tables[i], true);
        }
    }
    for (std::size_t i = 0; i < bench.holders.size(); ++i) {
        const std::string& v = bench.holders[i].volume;
        VolumeRecord* target = nullptr;
        if (v.size() == 1) {
            target = machine->VolumeByLetterLocked(v[0]);
        } else {
            // Skips a prefix of five characters and splits at the last colon, so the id may itself
            // contain colons: after the prefix, "a:b:2" gives id "a:b" and partition 2. The form
            // must have been checked before, since std::stoul throws on text without a number.
            const auto colon = v.rfind(':');
            const std::string id = v.substr(5, colon - 5);
            const std::uint32_t number =
                static_cast<std::uint32_t>(std::stoul(v.substr(colon + 1)));
            for (VolumeRecord& r : machine->volumes_) {
                if (r.state.diskId == id && r.state.partitionNumber == number) {
                    target = &r;
                }
            }
        }
        if (target == nullptr) {
            *error = name + ": /holders/" + std::to_string(i) + "/volume: no volume \"" + v +
                     "\" on the machine";
            return nullptr;
        }
        // Each entry adds one holder, so two entries for the same volume make two.
        ++target->state.holders;
    }

    // 3. Now write: the state folder, the missing images with their tables.
    std::error_code ec;
    fs::create_directories(options.stateDir, ec);
    if (ec) {
        *error = name + ": /: cannot create the state folder " + options.stateDir.string() + ": " +
                 ec.message();
        return nullptr;
    }
    // Temporary files that a killed process left behind.
    for (const auto& entry : fs::directory_iterator(options.stateDir, ec)) {
        if (entry.path().filename().string().rfind(".mkntfs-", 0) == 0 &&
            entry.is_regular_file(ec)) {
            fs::remove(entry.path(), ec);
        }
    }
    std::vector<fs::path> created;
    // Removes only the images made by this call. Images that existed before are not in the list
    // and stay.
    auto undo = [&created] {
        for (const fs::path& p : created) {
            std::error_code ignored;
            fs::remove(p, ignored);
        }
    };
    for (std::size_t i = 0; i < bench.disks.size(); ++i) {
        const DiskDesc& desc = bench.disks[i];
        std::string why;
        auto image = ImageDisk::Open(desc, static_cast<int>(i), paths[i], create[i], &why);
        if (!image) {
            undo();
            *error = name + ": /disks/" + std::to_string(i) + "/image: " + paths[i].string() +
                     ": " + why;
            return nullptr;
        }
        if (create[i]) {
            // Noted before the table is written, so that undo also removes this image if the write
            // fails.
            created.push_back(paths[i]);
            if (!WriteInitialTable(*image, desc, SignatureOf(desc.id))) {
                // Taken before undo, because removing files can change errno.
                const std::string reason = std::strerror(errno);
                undo();
                *error = name + ": /disks/" + std::to_string(i) + "/image: " + paths[i].string() +
                         ": cannot write the partition table: " + reason;
                return nullptr;
            }
        }
        image->SetPresent(machine->ComputeDiskPresent(desc));
        // Each disk gets a number of its own, absent ones too. ApplyPresence hands out a new one
        // at every arrival, so a number stands for one stay of a disk in the machine.
        machine->disks_[i].instance = machine->nextInstance_++;
        machine->disks_[i].image = std::move(image);
    }
    for (const FaultDesc& f : bench.faults) {
        machine->faults_.push_back(FaultState{f, 0, 0});
    }
    return machine;
}

// ---- presence ---------------------------------------------------------------

bool MachineImpl::DevicePresentLocked(const std::string& deviceId) const {
    // Climbs from the device through its hubs, and one unplugged flag on the way makes it absent.
    // Plugging a hub back in therefore brings its devices back, except those unplugged themselves.
    // The limit of 16 steps ends the walk even if ids form a circle.
    std::string id = deviceId;
    for (int depth = 0; depth < 16 && !id.empty(); ++depth) {
        auto it = unplugged_.find(id);
        if (it != unplugged_.end() && it->second) {
            return false;
        }
        auto parent = parentDevice_.find(id);
        id = parent == parentDevice_.end() ? "" : parent->second;
    }
    return true;
}

// A disk can be taken away under its own id or through the USB device that carries it or a hub
// above. It is present only when none of these is flagged.
bool MachineImpl::ComputeDiskPresent(const DiskDesc& desc) const {
    auto own = unplugged_.find(desc.id);
    if (own != unplugged_.end() && own->second) {
        return false;
    }
    if (const UsbDeviceDesc* device = UsbDeviceOfDisk(bench_, desc.id)) {
        return DevicePresentLocked(device->id);
    }
    return true;
}

// Also finds disks that are not present, so callers test that themselves. The image is checked
// because Build lays out volumes before any image is opened.
MachineImpl::DiskRecord* MachineImpl::DiskRecordById(const std::string& id) {
    for (DiskRecord& d : disks_) {
        if (d.image && d.image->id() == id) {
            return &d;
        }
    }
    return nullptr;
}

// Being present is not enough: a disk pulled out and put back must not revive old handles. A
// handle opened at generation 3 stays dead after an unplug, which makes it 4, since plugging in
// does not set it back.
bool MachineImpl::SameDiskAsOpened(const HandleRecord& record) {
    if (record.disk == nullptr || !record.disk->present()) {
        return false;
    }
    const DiskRecord* d = DiskRecordById(record.disk->id());
    return d != nullptr && d->generation == record.diskGeneration;
}

// 0 stands for no disk: the handle's disk is gone, or was away since the handle was opened.
platform::DiskInstance MachineImpl::InstanceOf(const HandleRecord& record) {
    return SameDiskAsOpened(record) ? DiskRecordById(record.disk->id())->instance : 0;
}

// Tests the instance and not the disk number, so a disk that left and came back counts as another
// one. On refusal the last error is set here, and the caller only has to report failure.
bool MachineImpl::FenceAdmits(const HandleRecord& record) {
    if (platform::WriteFenceAdmits(InstanceOf(record))) {
        return true;
    }
    platform::SetLastError(platform::kErrorOutsideWriteFence);
    return false;
}

// The instance is filled in on a copy at the moment of asking, so it follows the disk as it is
// now; 0 means the disk is absent.
VolumeState MachineImpl::StateOf(const VolumeRecord& volume) {
    VolumeState state = volume.state;
    const DiskRecord* d = DiskRecordById(volume.state.diskId);
    state.diskInstance = d != nullptr && d->image->present() ? d->instance : 0;
    return state;
}

// Brings disks and volumes in line with the unplugged flags. The caller holds mutex_ and has set
// the flag. Disks whose presence does not change are left alone, and with them their volumes,
// letters and open handles.
void MachineImpl::ApplyPresence(Notifications& notes) {
    for (DiskRecord& d : disks_) {
        const bool now = ComputeDiskPresent(d.image->desc());
        if (now == d.image->present()) {
            continue;
        }
        d.image->SetPresent(now);
        if (now) {
            d.instance = nextInstance_++;
        }
        if (!now) {
            ++d.generation;
            // Goes backwards because RemoveVolume erases the entry: those still to be visited keep
            // their index.
            for (std::size_t i = volumes_.size(); i-- > 0;) {
                if (volumes_[i].state.diskId == d.image->id()) {
                    RemoveVolume(i);
                }
            }
        } else {
            // The table is read again from the image, as it may have been rewritten since it was
            // last read. Letters come at once here, without the delay that follows a rescan.
            d.table = ReadPartitionTable(
                [&d](std::uint64_t lba, std::span<std::uint8_t> out) {
                    return d.image->ReadBlocks(lba, out);
                },
                d.image->sectors(), d.image->sectorBytes());
            AddVolumes(d, d.table, true);
        }
    }
    (void)notes;
}

// Takes the id of a disk or of a USB device, and returns false for an unknown one. It clears only
// that id's flag, so a disk behind an unplugged hub stays absent. Listeners are told even when
// nothing changed.
bool MachineImpl::Plug(const std::string& id) {
    Notifications notes;
    {
        std::lock_guard lock(mutex_);
        if (DiskRecordById(id) == nullptr && deviceIds_.count(id) == 0) {
            return false;
        }
        unplugged_[id] = false;
        ApplyPresence(notes);
        notes.push_back(true);
    }
    // Called after the block has released the lock, because Notify locks mutex_ itself and a
    // listener may call back into the machine.
    Notify(notes);
    return true;
}

// The counterpart of Plug. Volumes on the disks that vanish are removed and their handles made
// invalid, but the remembered letters stay, so the volumes get them back on return if they are
// still free.
bool MachineImpl::Unplug(const std::string& id) {
    Notifications notes;
    {
        std::lock_guard lock(mutex_);
        if (DiskRecordById(id) == nullptr && deviceIds_.count(id) == 0) {
            return false;
        }
        unplugged_[id] = true;
        ApplyPresence(notes);
        notes.push_back(false);
    }
    Notify(notes);
    return true;
}

bool MachineImpl::IsPresent(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (DiskRecord* d = DiskRecordById(id)) {
        return d->image->present();
    }
    return DevicePresentLocked(id);
}

void MachineImpl::SetChangeListener(std::function<void(bool arrival)> listener) {
    std::lock_guard lock(mutex_);
    changeListener_ = std::move(listener);
}

void MachineImpl::SetDeviceEventListener(std::function<void(bool arrival)> listener) {
    std::lock_guard lock(mutex_);
    deviceEventListener_ = std::move(listener);
}

// Copies both listeners under the lock and calls them without it, so they may use the machine or
// even replace themselves. For each note the change listener runs before the device event
// listener.
void MachineImpl::Notify(const Notifications& notes) {
    std::function<void(bool)> change, events;
    {
        std::lock_guard lock(mutex_);
        change = changeListener_;
        events = deviceEventListener_;
    }
    for (bool arrival : notes) {
        if (change) {
            change(arrival);
        }
        if (events) {
            events(arrival);
        }
    }
}

// ---- disks and volumes ------------------------------------------------------

Disk* MachineImpl::FindDisk(const std::string& id) {
    // The machine keeps ownership. Unplugging leaves the image in its record, so the pointer
    // outlives the disk's absence, but presence is tested only at this moment.
    std::lock_guard lock(mutex_);
    DiskRecord* d = DiskRecordById(id);
    return d != nullptr && d->image->present() ? d->image.get() : nullptr;
}

// The number is the disk's fixed index, so unplugging one disk does not renumber the others; its
// number just gives nullptr.
Disk* MachineImpl::DiskByNumber(int physicalNumber) {
    std::lock_guard lock(mutex_);
    if (physicalNumber < 0 || static_cast<std::size_t>(physicalNumber) >= disks_.size()) {
        return nullptr;
    }
    ImageDisk* disk = disks_[static_cast<std::size_t>(physicalNumber)].image.get();
    return disk->present() ? disk : nullptr;
}

std::vector<Disk*> MachineImpl::PresentDisks() {
    std::lock_guard lock(mutex_);
    std::vector<Disk*> out;
    for (DiskRecord& d : disks_) {
        if (d.image->present()) {
            out.push_back(d.image.get());
        }
    }
    return out;
}

// With a delay of 500 ms and a time scale of 0.1 this is 50 ms. A negative scale counts as 0,
// which makes letters due at once.
std::chrono::steady_clock::duration MachineImpl::LetterDelay() const {
    const double ms = static_cast<double>(bench_.letterDelayMs) * std::max(0.0, options_.timeScale);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::milli>(ms));
}

bool MachineImpl::LetterInUse(char letter) const {
    return std::any_of(volumes_.begin(), volumes_.end(),
                       [letter](const VolumeRecord& v) { return v.state.letter == letter; });
}

// Starts at C, leaving A and B unused, and returns 0 when all 24 letters are taken. The volume
// then goes without a letter.
char MachineImpl::LowestFreeLetter() const {
    for (char c = 'C'; c <= 'Z'; ++c) {
        if (!LetterInUse(c)) {
            return c;
        }
    }
    return 0;
}

// Makes volumes for the extents of a disk that have none yet. The disk must be an element of
// disks_, because its description is found from its position there. The caller holds mutex_.
void MachineImpl::AddVolumes(DiskRecord& disk, const PartitionTable& table, bool immediate) {
    const DiskDesc& desc = bench_.disks[static_cast<std::size_t>(&disk - disks_.data())];
    std::vector<VolumeRecord> fresh;
    auto make = [&](std::uint32_t number, std::uint64_t start, std::uint64_t sectors,
                    std::uint8_t type, bool boot, platform::PartitionStyle style) {
        VolumeRecord r;
        // Every volume gets a new key, so a handle to a removed volume cannot match a later one on
        // the same extent.
        r.key = nextVolumeKey_++;
        r.state.diskId = desc.id;
        r.state.partitionNumber = number;
        r.state.startSector = start;
        r.state.sectors = sectors;
        r.state.type = type;
        r.style = style;
        r.boot = boot;
        for (const PartitionDesc& p : desc.partitions) {
            if (p.start == start && p.alsoOn) {
                r.alsoOn = p.alsoOn;
            }
        }
        fresh.push_back(std::move(r));
    };
    // A raw disk is one volume over all its sectors with partition number 0, whatever the table
    // says.
    if (disk.raw) {
        make(0, 0, desc.sectors, 0, false, platform::PartitionStyle::Raw);
    } else {
        for (const TablePartition& p : table.partitions) {
            const bool known =
                std::any_of(volumes_.begin(), volumes_.end(), [&](const VolumeRecord& v) {
                    return v.state.diskId == desc.id && v.state.startSector == p.start &&
                           v.state.sectors == p.sectors;
                });
            if (!known) {
                make(p.number, p.start, p.sectors, p.type, p.boot, table.style);
            }
        }
    }
    // After a rescan new volumes appear without a letter. PromoteDueLetters gives them one once
    // the delay has passed.
    if (!immediate) {
        for (VolumeRecord& r : fresh) {
            r.letterPending = true;
            r.letterDue = std::chrono::steady_clock::now() + LetterDelay();
            volumes_.push_back(std::move(r));
        }
        return;
    }
    // Remembered letters first, then the lowest free one.
    for (VolumeRecord& r : fresh) {
        auto remembered = rememberedLetters_.find({r.state.diskId, r.state.startSector});
        if (remembered != rememberedLetters_.end() && !LetterInUse(remembered->second)) {
            r.state.letter = remembered->second;
        }
        // Added at once, so that LetterInUse sees the letter just given and two new volumes cannot
        // take the same one.
        volumes_.push_back(r);
    }
    // A second pass, after all remembered letters are placed. In one pass, a new volume without a
    // memory could take E just before the volume that remembers E. Pending volumes are skipped, as
    // their time has not come.
    for (VolumeRecord& v : volumes_) {
        if (v.state.diskId == desc.id && v.state.letter == 0 && !v.letterPending) {
            v.state.letter = LowestFreeLetter();
            if (v.state.letter != 0) {
                rememberedLetters_[{v.state.diskId, v.state.startSector}] = v.state.letter;
            }
        }
    }
}

// No timer runs: due letters are handed out when somebody looks, so methods that read volumes or
// letters call this first, with mutex_ held. The pointers collected stay good because volumes_
// does not grow or shrink here.
void MachineImpl::PromoteDueLetters() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<VolumeRecord*> due;
    for (VolumeRecord& v : volumes_) {
        if (v.letterPending && v.letterDue <= now) {
            due.push_back(&v);
        }
    }
    auto diskNumber = [this](const std::string& id) {
        for (std::size_t i = 0; i < disks_.size(); ++i) {
            if (disks_[i].image && disks_[i].image->id() == id) {
                return i;
            }
        }
        return disks_.size();
    };
    // Letters go out in order of disk and partition, not of due time. If disk 1 partition 1 and
    // disk 0 partition 2 are both due and only F and G are free, disk 0 gets F. A disk not found
    // sorts last.
    std::sort(due.begin(), due.end(), [&](const VolumeRecord* a, const VolumeRecord* b) {
        return std::make_pair(diskNumber(a->state.diskId), a->state.partitionNumber) <
               std::make_pair(diskNumber(b->state.diskId), b->state.partitionNumber);
    });
    for (VolumeRecord* v : due) {
        v->letterPending = false;
        auto remembered = rememberedLetters_.find({v->state.diskId, v->state.startSector});
        if (remembered != rememberedLetters_.end() && !LetterInUse(remembered->second)) {
            v->state.letter = remembered->second;
        } else {
            v->state.letter = LowestFreeLetter();
        }
        if (v->state.letter != 0) {
            rememberedLetters_[{v->state.diskId, v->state.startSector}] = v->state.letter;
        }
    }
}

// Handles are made invalid before the record goes, while its key can still be read. Erasing shifts
// later entries, so indexes and pointers into volumes_ from before the call must not be used after
// it.
void MachineImpl::RemoveVolume(std::size_t index) {
    const std::uint64_t key = volumes_[index].key;
    InvalidateVolumeHandles(key, platform::kNullHandle);
    volumes_.erase(volumes_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Marks handles and does not erase them, so they stay in the table while Resolve refuses them. The
// handle given as except keeps working.
void MachineImpl::InvalidateVolumeHandles(std::uint64_t key, platform::Handle except) {
    for (auto& [handle, record] : handles_) {
        if (record.kind == HandleTarget::Kind::Volume && record.volumeKey == key &&
            handle != except) {
            record.valid = false;
        }
    }
}

MachineImpl::VolumeRecord* MachineImpl::VolumeByKey(std::uint64_t key) {
    for (VolumeRecord& v : volumes_) {
        if (v.key == key) {
            return &v;
        }
    }
    return nullptr;
}

MachineImpl::VolumeRecord* MachineImpl::VolumeByLetterLocked(char letter) {
    // Volumes without a letter carry 0, so a search for 0 would wrongly find one of them.
    if (letter == 0) {
        return nullptr;
    }
    for (VolumeRecord& v : volumes_) {
        if (v.state.letter == letter) {
            return &v;
        }
    }
    return nullptr;
}

std::vector<VolumeState> MachineImpl::Volumes() {
    std::lock_guard lock(mutex_);
    PromoteDueLetters();
    std::vector<VolumeState> out;
    for (const VolumeRecord& v : volumes_) {
        if (v.state.letter != 0) {
            out.push_back(StateOf(v));
        }
    }
    std::sort(out.begin(), out.end(),
              [](const VolumeState& a, const VolumeState& b) { return a.letter < b.letter; });
    return out;
}

std::optional<VolumeState> MachineImpl::VolumeByLetter(char letter) {
    std::lock_guard lock(mutex_);
    PromoteDueLetters();
    if (VolumeRecord* v = VolumeByLetterLocked(letter)) {
        return StateOf(*v);
    }
    return std::nullopt;
}

void MachineImpl::SetHolders(char letter, int holders) {
    std::lock_guard lock(mutex_);
    PromoteDueLetters();
    if (VolumeRecord* v = VolumeByLetterLocked(letter)) {
        // A negative count is stored as 0; a letter without a volume is ignored.
        v->state.holders = std::max(0, holders);
    }
}

// Reads the table again and fits the volumes to it, matching by start and length. A partition
// grown from 1000 to 2000 sectors at the same start loses its volume and handles; the new volume
// gets the old letter after the delay if it is still free, since letters are remembered by start.
void MachineImpl::RescanLocked(DiskRecord& disk) {
    if (!disk.image->present()) {
        return;
    }
    disk.table = ReadPartitionTable(
        [&disk](std::uint64_t lba, std::span<std::uint8_t> out) {
            return disk.image->ReadBlocks(lba, out);
        },
        disk.image->sectors(), disk.image->sectorBytes());
    // The whole-disk volume of a raw disk does not depend on the table, so it stays as it is.
    if (disk.raw) {
        return;
    }
    // Volumes whose partition is gone (or moved, or resized) lose their
    // letters at once; the same extent keeps its volume and letter.
    for (std::size_t i = volumes_.size(); i-- > 0;) {
        VolumeRecord& v = volumes_[i];
        if (v.state.diskId != disk.image->id()) {
            continue;
        }
        auto match =
            std::find_if(disk.table.partitions.begin(), disk.table.partitions.end(),
                         [&v](const TablePartition& p) {
                             return p.start == v.state.startSector && p.sectors == v.state.sectors;
                         });
        if (match == disk.table.partitions.end()) {
            RemoveVolume(i);
        } else {
            // The same extent may now have another number, type or boot flag. These are updated in
            // place, so key, letter and open handles survive.
            v.state.partitionNumber = match->number;
            v.state.type = match->type;
            v.boot = match->boot;
            v.style = disk.table.style;
        }
    }
    AddVolumes(disk, disk.table, false);
}

void MachineImpl::RescanDisk(const std::string& diskId) {
    std::lock_guard lock(mutex_);
    PromoteDueLetters();
    if (DiskRecord* d = DiskRecordById(diskId)) {
        RescanLocked(*d);
    }
}

// Scaled like the letter delay, so waiting for a letter works at any scale. The mutex is not held,
// so other threads can go on meanwhile.
void MachineImpl::Sleep(std::uint32_t milliseconds) {
    const double scaled = static_cast<double>(milliseconds) * std::max(0.0, options_.timeScale);
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(scaled));
}

// ---- handles, faults ----------------------------------------------------------

std::optional<Machine::HandleTarget> MachineImpl::Resolve(platform::Handle handle) {
    std::lock_guard lock(mutex_);
    PromoteDueLetters();
    auto it = handles_.find(handle);
    // An unknown handle and one made invalid by a removed volume look the same to the caller.
    if (it == handles_.end() || !it->second.valid) {
        return std::nullopt;
    }
    const HandleRecord& r = it->second;
    HandleTarget target;
    target.kind = r.kind;
    target.usbName = r.usbName;
    // Only disk and volume handles depend on a disk's stay in the machine; others get just their
    // kind and USB name. A volume still waiting for its letter resolves with letter 0.
    if (r.kind == HandleTarget::Kind::Disk || r.kind == HandleTarget::Kind::Volume) {
        if (!SameDiskAsOpened(r)) {
            return std::nullopt;
        }
        target.disk = r.disk;
        target.diskInstance = InstanceOf(r);
        if (r.kind == HandleTarget::Kind::Volume) {
            const VolumeRecord* v = VolumeByKey(r.volumeKey);
            if (v == nullptr) {
                return std::nullopt;
            }
            target.letter = v->state.letter;
        }
    }
    return target;
}

void MachineImpl::SetUsbNameResolver(UsbNameResolver resolver) {
    std::lock_guard lock(mutex_);
    resolver_ = std::move(resolver);
}

// Returns the first fault, in the order added, that fits and is ready to fire. With after 2 and
// count 1, the first two matching operations pass, the third fails and later ones pass again.
// Faults behind the one that fires do not count this operation.
std::optional<FaultDesc> MachineImpl::TakeFaultLocked(const std::string& target,
                                                      const std::string& operation,
                                                      std::optional<std::uint64_t> lba,
                                                      std::uint64_t blocks) {
    for (FaultState& f : faults_) {
        if (f.desc.target != target || f.desc.operation != operation) {
            continue;
        }
        if (f.desc.lba) {
            // A fault bound to blocks cannot fit an operation without a block address, and does
            // not count it either.
            if (!lba) {
                continue;
            }
            // An operation of zero blocks is treated as touching one, so it can still hit a fault
            // at its address.
            const std::uint64_t count = std::max<std::uint64_t>(blocks, 1);
            // Both ranges leave out their end. A fault at 100 over 8 blocks covers 100 to 107:
            // four blocks from 96 end at 99 and miss it, five blocks reach 100 and hit it.
            const bool overlaps = *lba < *f.desc.lba + f.desc.blocks && *f.desc.lba < *lba + count;
            if (!overlaps) {
                continue;
            }
        }
        ++f.seen;
        if (f.seen <= f.desc.after) {
            continue;
        }
        // A negative count sets no limit, so the fault keeps firing.
        if (f.desc.count >= 0 && f.fired >= f.desc.count) {
            continue;
        }
        ++f.fired;
        return f.desc;
    }
    return std::nullopt;
}

std::optional<FaultDesc> MachineImpl::TakeFault(const std::string& target,
                                                const std::string& operation,
                                                std::optional<std::uint64_t> lba,
                                                std::uint64_t blocks) {
    std::lock_guard lock(mutex_);
    return TakeFaultLocked(target, operation, lba, blocks);
}

void MachineImpl::AddFault(const FaultDesc& fault) {
    std::lock_guard lock(mutex_);
    // Goes to the end of the list with both counters at zero, so operations before this moment do
    // not count towards its after value, and older faults that fit are tried first.
    faults_.push_back(FaultState{fault, 0, 0});
}

} // namespace sim
