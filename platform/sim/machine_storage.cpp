// Storage operations on the machine's handles: opening with the system's
// sharing rules, volume-relative I/O, the disk and volume controls.
// Failures set the calling thread's LastError to an errno value:
//   ENOENT  no such device or volume      EBUSY   sharing violation
//   EACCES  locked, refused or no access  EBADF   unknown or invalidated handle
//   ENODEV  the device is gone            EINVAL  bad offset, length or layout
//   EIO     a device error                ETIMEDOUT  the device did not answer

#include "platform/platform.h"
#include "platform/sim/machine_impl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace sim {
namespace {

// Largest value a 32-bit MBR start or count field can hold. SetDriveLayout refuses larger numbers,
// and GetPartitionInfo clamps hiddenSectors to it.
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Sets LastError and hands `value` back, so a caller can fail in a single return statement. T is
// deduced from the argument: std::nullopt converts to whichever optional the caller returns, and
// nullptr to a record pointer.
template <typename T> T Failed(int code, T value) {
    platform::SetLastError(static_cast<std::uint32_t>(code));
    return value;
}

bool Fails(int code) {
    return Failed(code, false);
}

// Builds the fault target of a lettered volume, for example "volume:E" for 'E'. TakeTransferFault
// compares a fired fault's target with this same string, so the format must stay identical in both
// places.
std::string VolumeTarget(char letter) {
    return std::string("volume:") + letter;
}

// Whether two opens can coexist: each one's access must be shared by the other.
bool Compatible(const platform::OpenOptions& a, const platform::OpenOptions& b) {
    // `a` needs its access granted by `b`'s share flags. If `a` writes while `b` shares just
    // reading, the pair conflicts even when `b` itself does nothing but read.
    if ((a.read && !b.shareRead) || (a.write && !b.shareWrite)) {
        return false;
    }
    // The same test with the roles swapped, which makes the result independent of which open came
    // first.
    if ((b.read && !a.shareRead) || (b.write && !a.shareWrite)) {
        return false;
    }
    return true;
}

// How another program that holds a volume open uses it: it writes through
// the file system and lets everybody else read and write. An exclusive open
// therefore fails while it holds the volume; an open that shares writing
// succeeds.
const platform::OpenOptions kHolder{false, true, true, true, false};

} // namespace

// Compares the candidate with the open handles of the same kind on the same object: volumes by
// key, disks by image. A disk handle and a volume handle on that disk do not conflict here.
// Invalidated handles and those whose disk has gone are skipped, so a handle left over from an
// unplugged disk does not block a new open.
bool MachineImpl::SharingAllows(const HandleRecord& candidate) {
    for (const auto& [handle, other] : handles_) {
        if (!other.valid || other.kind != candidate.kind || !SameDiskAsOpened(other)) {
            continue;
        }
        const bool same = candidate.kind == HandleTarget::Kind::Volume
                              ? other.volumeKey == candidate.volumeKey
                              : other.disk == candidate.disk;
        if (same && !Compatible(other.options, candidate.options)) {
            return false;
        }
    }
    // Outside programs are just a count on the volume and have no entry in handles_, so they are
    // tested through kHolder. A candidate that does not share writing fails here once holders is
    // above zero.
    if (candidate.kind == HandleTarget::Kind::Volume) {
        for (const VolumeRecord& v : volumes_) {
            if (v.key == candidate.volumeKey && v.state.holders > 0 &&
                !Compatible(kHolder, candidate.options)) {
                return false;
            }
        }
    }
    return true;
}

// Turns a fired fault into the operation's outcome; no fault means true. The mutex must be held,
// and the caller passes `notes` to Notify after releasing it. A fault kind without a case of its
// own, or "vanish" without a disk, ends as EIO.
bool MachineImpl::FaultAllows(const std::optional<FaultDesc>& fault, ImageDisk* disk,
                              Notifications& notes) {
    if (!fault) {
        return true;
    }
    if (fault->kind == "vanish" && disk != nullptr) {
        // A disk behind a USB device is taken out by marking the device, a SATA disk by marking
        // its own id. The mark has to be set before ApplyPresence, which works out the new state
        // of the machine.
        const UsbDeviceDesc* device = UsbDeviceOfDisk(bench_, disk->id());
        unplugged_[device != nullptr ? device->id : disk->id()] = true;
        ApplyPresence(notes);
        notes.push_back(false);
        return Fails(ENODEV);
    }
    if (fault->kind == "timeout") {
        return Fails(ETIMEDOUT);
    }
    if (fault->kind == "refuse") {
        return Fails(EACCES);
    }
    return Fails(EIO);
}

// Asks for a fault on the volume first and then on its disk, and returns the first that fires. A
// volume still waiting for its letter has no target name, so just the disk is asked. Operations
// without a position pass nullopt as `diskLba`.
std::optional<FaultDesc> MachineImpl::VolumeOrDiskFault(const VolumeRecord* volume, ImageDisk* disk,
                                                        const std::string& operation,
                                                        std::optional<std::uint64_t> diskLba,
                                                        std::uint64_t blocks) {
    if (volume != nullptr && volume->state.letter != 0) {
        std::optional<std::uint64_t> relative;
        // Volume faults count blocks from the volume's start: disk block 2050 on a volume starting
        // at 2048 is looked up as block 2. A transfer that begins before the volume is looked up
        // from 0, because the unsigned subtraction would wrap.
        if (diskLba) {
            relative =
                *diskLba >= volume->state.startSector ? *diskLba - volume->state.startSector : 0;
        }
        if (auto f =
                TakeFaultLocked(VolumeTarget(volume->state.letter), operation, relative, blocks)) {
            return f;
        }
    }
    if (disk != nullptr) {
        return TakeFaultLocked("disk:" + disk->id(), operation, diskLba, blocks);
    }
    return std::nullopt;
}

// Reports the fault to the sender of the transfer and leaves it to that sender to fail the
// command; just "vanish" is carried out here. An unknown disk id gives nullopt.
std::optional<FaultDesc> MachineImpl::TakeTransferFault(Disk& disk, const std::string& operation,
                                                        std::uint64_t lba, std::uint64_t blocks) {
    Notifications notes;
    std::optional<FaultDesc> fault;
    {
        std::lock_guard lock(mutex_);
        PromoteDueLetters();
        DiskRecord* record = DiskRecordById(disk.id());
        if (record == nullptr) {
            return std::nullopt;
        }
        // A request for zero blocks is treated as one block, so it can still overlap a volume.
        const std::uint64_t count = std::max<std::uint64_t>(blocks, 1);
        const VolumeRecord* volume = nullptr;
        // Half-open ranges overlap when each starts before the other ends. For a volume starting
        // at 2048, a one-block transfer at 2047 does not match (2048 < 2048 is false), while one
        // at 2048 does. The first overlapping volume is taken.
        for (const VolumeRecord& v : volumes_) {
            if (v.state.diskId == disk.id() && lba < v.state.startSector + v.state.sectors &&
                v.state.startSector < lba + count) {
                volume = &v;
                break;
            }
        }
        fault = VolumeOrDiskFault(volume, record->image.get(), operation, lba, blocks);
        // Shifts a volume-relative address back: block 2 of a volume starting at 2048 is returned
        // as 2050. The target is compared because a fault of the disk already counts from the
        // disk's start and must not be shifted.
        if (fault && fault->lba && volume != nullptr &&
            fault->target == VolumeTarget(volume->state.letter)) {
            *fault->lba += volume->state.startSector; // the caller counts from the disk's start
        }
        if (fault && fault->kind == "vanish") {
            // Called for its effect, unplugging the disk; the result is not needed because the
            // fault itself is returned. It comes after the address shift, which still reads the
            // volume record that the removal can affect.
            FaultAllows(fault, record->image.get(), notes);
        }
    }
    Notify(notes);
    return fault;
}

// The mutex must be held. On success a volume handle's key is known to resolve, which is why
// callers use VolumeByKey without a null test. Controller and hub handles pass too, with a null
// disk, so operations that need a disk must check for that themselves.
MachineImpl::HandleRecord* MachineImpl::UsableHandle(platform::Handle handle) {
    auto it = handles_.find(handle);
    // Handles invalidated by a dismount stay in the map until they are closed, and report EBADF
    // just like unknown ones.
    if (it == handles_.end() || !it->second.valid) {
        platform::SetLastError(EBADF);
        return nullptr;
    }
    HandleRecord& r = it->second;
    if (r.kind == HandleTarget::Kind::Disk || r.kind == HandleTarget::Kind::Volume) {
        // Catches a disk that was pulled and plugged in again: it is present, but its generation
        // has moved on, so the old handle keeps failing with ENODEV.
        if (!SameDiskAsOpened(r)) {
            platform::SetLastError(ENODEV);
            return nullptr;
        }
        if (r.kind == HandleTarget::Kind::Volume && VolumeByKey(r.volumeKey) == nullptr) {
            platform::SetLastError(ENODEV);
            return nullptr;
        }
    }
    return &r;
}

// Checks run in the order usable, kind, write access, fence, so the first unmet need decides the
// error. Asking for the Disk or Volume kind also keeps out controller and hub handles, which have
// no disk.
MachineImpl::HandleRecord* MachineImpl::HandleFor(platform::Handle handle,
                                                  const HandleNeeds& needs) {
    HandleRecord* r = UsableHandle(handle);
    if (r == nullptr) {
        return nullptr;
    }
    if (needs.kind && r->kind != *needs.kind) {
        return Failed(EINVAL, nullptr);
    }
    if (needs.write && !r->options.write) {
        return Failed(EACCES, nullptr);
    }
    // FenceAdmits sets LastError itself, so the code is passed on unchanged.
    if (needs.fenced && !FenceAdmits(*r)) {
        return nullptr;
    }
    return r;
}

// Works in two locked steps with the resolver call between them. The first decides whether the
// path needs the USB part; the second looks up the target and checks it. Nothing found under the
// first lock is kept except a copy of the resolver, since the machine may change in between.
platform::Handle MachineImpl::Open(std::string_view path, const platform::OpenOptions& options) {
    HandleRecord record;
    record.options = options;
    Notifications notes;
    platform::Handle result = platform::kNullHandle;
    std::optional<HandleTarget> usbTarget;
    UsbNameResolver resolver;
    {
        std::lock_guard lock(mutex_);
        PromoteDueLetters();
        const auto number = ParsePhysicalDrivePath(path);
        const auto letter = ParseVolumePath(path);
        if (!number && !letter) {
            resolver = resolver_;
        }
    }
    if (resolver) {
        // The USB part's own names (controllers, hubs, disk interfaces),
        // asked with the machine unlocked: it may look at the machine.
        usbTarget = resolver(std::string(path));
        if (!usbTarget) {
            return Failed(ENOENT, platform::kNullHandle);
        }
    }
    {
        std::lock_guard lock(mutex_);
        ImageDisk* disk = nullptr;
        VolumeRecord* volume = nullptr;
        if (const auto number = ParsePhysicalDrivePath(path)) {
            // Numbers index disks_, which is in physical-drive order. An unplugged disk keeps its
            // slot and number, so presence is tested separately from the range.
            if (*number < 0 || static_cast<std::size_t>(*number) >= disks_.size() ||
                !disks_[static_cast<std::size_t>(*number)].image->present()) {
                return Failed(ENOENT, platform::kNullHandle);
            }
            disk = disks_[static_cast<std::size_t>(*number)].image.get();
            record.kind = HandleTarget::Kind::Disk;
        } else if (const auto letter = ParseVolumePath(path)) {
            volume = VolumeByLetterLocked(*letter);
            if (volume == nullptr) {
                return Failed(ENOENT, platform::kNullHandle);
            }
            DiskRecord* d = DiskRecordById(volume->state.diskId);
            disk = d != nullptr ? d->image.get() : nullptr;
            record.kind = HandleTarget::Kind::Volume;
            // The handle stores the volume's key and not its letter or index, so a later volume
            // that gets the same letter is not mistaken for this one.
            record.volumeKey = volume->key;
        } else if (usbTarget) {
            record.kind = usbTarget->kind;
            record.usbName = usbTarget->usbName;
            if (record.kind == HandleTarget::Kind::Disk ||
                record.kind == HandleTarget::Kind::Volume) {
                // A disk interface path: the disk itself.
                record.kind = HandleTarget::Kind::Disk;
                // Matches the resolver's pointer against the machine's own images, so the handle
                // refers to a disk held in disks_ or the open fails with ENOENT.
                for (DiskRecord& d : disks_) {
                    if (d.image.get() == usbTarget->disk) {
                        disk = d.image.get();
                    }
                }
                if (disk == nullptr || !disk->present()) {
                    return Failed(ENOENT, platform::kNullHandle);
                }
            }
        } else {
            return Failed(ENOENT, platform::kNullHandle);
        }
        record.disk = disk;
        if (disk != nullptr) {
            // Remembers the removal count at the time of opening; SameDiskAsOpened relies on it to
            // tell this attachment from a later one.
            record.diskGeneration = DiskRecordById(disk->id())->generation;
            // The order fixes which error is seen: a scripted fault first, then a lock (EACCES),
            // then a sharing conflict (EBUSY). In these three cases `result` stays null, and
            // control still reaches Notify so that a "vanish" is announced.
            if (!FaultAllows(VolumeOrDiskFault(volume, disk, "open", std::nullopt, 1), disk,
                             notes)) {
                result = platform::kNullHandle;
            } else if (volume != nullptr && volume->state.lockedBy != platform::kNullHandle) {
                platform::SetLastError(EACCES);
            } else if (!SharingAllows(record)) {
                platform::SetLastError(EBUSY);
            } else {
                // Handle values start at 0x1000 and go up by 4 (0x1000, 0x1004, ...). They are not
                // reused after Close, so a stale value is not taken for a newer handle.
                result = nextHandle_;
                nextHandle_ += 4;
                handles_.emplace(result, record);
            }
        } else {
            // Controllers and hubs have no disk, and get a handle without fault, lock or sharing
            // checks.
            result = nextHandle_;
            nextHandle_ += 4;
            handles_.emplace(result, record);
        }
    }
    Notify(notes);
    return result;
}

// Accepts null and unknown handles silently. It does not go through UsableHandle, so handles that
// were invalidated or whose disk is gone can still be closed.
void MachineImpl::Close(platform::Handle handle) {
    if (handle == platform::kNullHandle) {
        return;
    }
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        return;
    }
    // Releases a lock taken through this handle. Otherwise lockedBy would name a handle that no
    // longer exists, and nobody could unlock the volume.
    for (VolumeRecord& v : volumes_) {
        if (v.state.lockedBy == handle) {
            v.state.lockedBy = platform::kNullHandle;
        }
    }
    handles_.erase(it);
}

// Shared front half of ReadAt and WriteAt. It does the checks under the mutex and returns plain
// values, so the caller can move the data after unlocking. The fault is returned unapplied,
// because ReadAt treats one kind differently.
std::optional<MachineImpl::Transfer> MachineImpl::ResolveTransfer(platform::Handle handle,
                                                                  std::uint64_t offset,
                                                                  std::size_t size, bool write) {
    HandleRecord* r = UsableHandle(handle);
    if (r == nullptr) {
        return std::nullopt;
    }
    if (r->disk == nullptr) {
        return Failed(EINVAL, std::nullopt);
    }
    if (!(write ? r->options.write : r->options.read)) {
        return Failed(EACCES, std::nullopt);
    }
    if (write && !FenceAdmits(*r)) {
        return std::nullopt;
    }
    Transfer transfer;
    transfer.disk = r->disk;
    const std::uint32_t sb = transfer.disk->sectorBytes();
    std::uint64_t length = transfer.disk->sizeBytes();
    VolumeRecord* v = nullptr;
    if (r->kind == HandleTarget::Kind::Volume) {
        v = VolumeByKey(r->volumeKey);
        // While a volume is locked, just the locking handle may transfer through it. Disk handles
        // do not enter this branch and are not held back by a volume's lock.
        if (v->state.lockedBy != platform::kNullHandle && v->state.lockedBy != handle) {
            return Failed(EACCES, std::nullopt);
        }
        // From here on offsets are relative to the volume: with 512-byte sectors and a start at
        // sector 2048, offset 0 is byte 1048576 of the disk.
        transfer.base = v->state.startSector * sb;
        length = v->state.sectors * sb;
    }
    // Unbuffered handles must use whole sectors for both position and size; a buffered handle may
    // use arbitrary bytes.
    if (r->options.noBuffering && (offset % sb != 0 || size % sb != 0)) {
        return Failed(EINVAL, std::nullopt);
    }
    // An offset exactly at the end passes and yields a transfer of zero bytes; beyond it is
    // EINVAL. The check also keeps `length - offset` below from wrapping.
    if (offset > length) {
        return Failed(EINVAL, std::nullopt);
    }
    // Trims a transfer that runs over the end: 1024 bytes asked for 512 bytes before the end
    // become 512.
    transfer.count = static_cast<std::size_t>(std::min<std::uint64_t>(size, length - offset));
    const std::uint64_t lba = (transfer.base + offset) / sb;
    // Rounds up to whole blocks for the fault lookup: 1000 bytes from a sector boundary are 2
    // blocks of 512. A zero-byte transfer counts as one block, so a fault can still fire for it.
    const std::uint64_t blocks = std::max<std::uint64_t>(1, (transfer.count + sb - 1) / sb);
    transfer.fault = VolumeOrDiskFault(v, transfer.disk, write ? "write" : "read", lba, blocks);
    return transfer;
}

// Returns the bytes read, which may be fewer than the buffer holds near the end of the disk or
// volume; the rest of the buffer is left untouched.
std::optional<std::size_t> MachineImpl::ReadAt(platform::Handle handle, std::uint64_t offset,
                                               std::span<std::uint8_t> buffer) {
    std::optional<Transfer> transfer;
    bool corrupt = false;
    Notifications notes;
    bool allowed = false;
    {
        std::lock_guard lock(mutex_);
        transfer = ResolveTransfer(handle, offset, buffer.size(), false);
        if (!transfer) {
            return std::nullopt;
        }
        // This fault lets the read succeed with wrong data, so it must not reach FaultAllows,
        // which would turn it into EIO.
        if (transfer->fault && transfer->fault->kind == "nonZeroReadBack") {
            corrupt = true;
            allowed = true;
        } else {
            allowed = FaultAllows(transfer->fault, transfer->disk, notes);
        }
    }
    // Sent before the early return, so that listeners hear of a disk that vanished during this
    // read.
    Notify(notes);
    if (!allowed) {
        return std::nullopt;
    }
    const std::size_t count = transfer->count;
    if (!transfer->disk->ReadBytes(transfer->base + offset, buffer.first(count))) {
        return Failed(EIO, std::nullopt);
    }
    // The real read has to succeed first; then the bytes just read are replaced by 0xE5, so a
    // caller that expects zeros finds a mismatch.
    if (corrupt) {
        std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count),
                  std::uint8_t{0xE5});
    }
    return count;
}

// Same path as ReadAt, with write access and the fence checked in ResolveTransfer. Data past the
// end of the disk or volume is not written, and the returned count tells how much was.
std::optional<std::size_t> MachineImpl::WriteAt(platform::Handle handle, std::uint64_t offset,
                                                std::span<const std::uint8_t> data) {
    std::optional<Transfer> transfer;
    Notifications notes;
    bool allowed = false;
    {
        std::lock_guard lock(mutex_);
        transfer = ResolveTransfer(handle, offset, data.size(), true);
        if (!transfer) {
            return std::nullopt;
        }
        allowed = FaultAllows(transfer->fault, transfer->disk, notes);
    }
    Notify(notes);
    if (!allowed) {
        return std::nullopt;
    }
    if (!transfer->disk->WriteBytes(transfer->base + offset, data.first(transfer->count))) {
        return Failed(EIO, std::nullopt);
    }
    return transfer->count;
}

bool MachineImpl::Flush(platform::Handle handle) {
    ImageDisk* disk = nullptr;
    {
        std::lock_guard lock(mutex_);
        HandleRecord* r = UsableHandle(handle);
        if (r == nullptr) {
            return false;
        }
        disk = r->disk;
    }
    // Runs without the mutex, like the other image I/O. A controller or hub handle has nothing to
    // flush and succeeds.
    if (disk != nullptr && !disk->Flush()) {
        return Fails(EIO);
    }
    return true;
}

std::optional<platform::DiskGeometry> MachineImpl::GetGeometry(platform::Handle handle) {
    std::lock_guard lock(mutex_);
    HandleRecord* r = UsableHandle(handle);
    if (r == nullptr) {
        return std::nullopt;
    }
    if (r->disk == nullptr) {
        return Failed(EINVAL, std::nullopt);
    }
    const DiskDesc& desc = r->disk->desc();
    platform::DiskGeometry g;
    g.mediaType =
        desc.mediaType == "removable" ? platform::MediaType::Removable : platform::MediaType::Fixed;
    g.tracksPerCylinder = desc.heads;
    g.sectorsPerTrack = desc.sectorsPerTrack;
    g.bytesPerSector = desc.sectorBytes;
    // Whole cylinders, rounded down: 1000000 sectors with 255 heads and 63 sectors per track give
    // 62, leaving 3970 sectors uncounted. diskSizeBytes below holds the full size. Both divisors
    // must be non-zero.
    g.cylinders = static_cast<std::int64_t>(desc.sectors /
                                            (std::uint64_t{desc.heads} * desc.sectorsPerTrack));
    g.diskSizeBytes = static_cast<std::int64_t>(r->disk->sizeBytes());
    return g;
}

std::optional<platform::PartitionInfo> MachineImpl::GetPartitionInfo(platform::Handle handle) {
    std::lock_guard lock(mutex_);
    PromoteDueLetters();
    HandleRecord* r = UsableHandle(handle);
    if (r == nullptr) {
        return std::nullopt;
    }
    if (r->disk == nullptr) {
        return Failed(EINVAL, std::nullopt);
    }
    platform::PartitionInfo info;
    const std::uint32_t sb = r->disk->sectorBytes();
    if (r->kind == HandleTarget::Kind::Volume) {
        const VolumeRecord* v = VolumeByKey(r->volumeKey);
        info.style = v->style;
        info.startingOffset = static_cast<std::int64_t>(v->state.startSector * sb);
        info.length = static_cast<std::int64_t>(v->state.sectors * sb);
        info.number = v->state.partitionNumber;
        info.type = v->state.type;
        // The field has 32 bits, so a start sector beyond that is reported as the maximum and not
        // as a wrapped small number.
        info.hiddenSectors =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(v->state.startSector, kMaxU32));
        info.bootIndicator = v->boot;
        return info;
    }
    // A disk handle describes the whole disk as partition 0. A raw disk reports Raw whatever its
    // table record says.
    const DiskRecord* d = DiskRecordById(r->disk->id());
    info.style = d->raw ? platform::PartitionStyle::Raw : d->table.style;
    info.startingOffset = 0;
    info.length = static_cast<std::int64_t>(r->disk->sizeBytes());
    info.number = 0;
    return info;
}

// Edits a copy of sector 0 in memory and writes it back at the end, so a layout refused with
// EINVAL leaves the disk as it was. The machine's volumes are not touched here; they follow when
// UpdateProperties rescans the disk.
bool MachineImpl::SetDriveLayout(platform::Handle handle, const platform::DriveLayout& layout) {
    ImageDisk* disk = nullptr;
    Notifications notes;
    bool allowed = false;
    {
        std::lock_guard lock(mutex_);
        HandleRecord* r = HandleFor(handle, {HandleTarget::Kind::Disk, true, true});
        if (r == nullptr) {
            return false;
        }
        disk = r->disk;
        allowed = FaultAllows(VolumeOrDiskFault(nullptr, disk, "setLayout", std::nullopt, 1), disk,
                              notes);
    }
    Notify(notes);
    if (!allowed) {
        return false;
    }
    const std::uint32_t sb = disk->sectorBytes();
    std::vector<std::uint8_t> sector(sb);
    if (!disk->ReadBytes(0, sector)) {
        return Fails(EIO);
    }
    // Without the 55 AA signature the 64 bytes at 446 are no partition table, and must be neither
    // kept nor searched for a GPT entry.
    const bool hadTable = sector[510] == 0x55 && sector[511] == 0xAA;
    bool wasGpt = false;
    for (std::uint32_t k = 0; hadTable && k < 4; ++k) {
        // Type 0xEE marks the protective entry of a GPT disk. Entry k starts at 446 + 16k with its
        // type at +4, so for k = 0 the byte is 450.
        wasGpt = wasGpt || sector[446 + 16 * k + 4] == 0xEE;
    }
    std::vector<TablePartition> placed; // for the overlap check
    for (std::uint32_t k = 0; k < 4; ++k) {
        const platform::LayoutEntry& e = layout.entries[k];
        std::uint8_t* slot = &sector[446 + 16 * k];
        // Entries not marked for rewriting keep their bytes, but just when there was a table;
        // otherwise the slot is cleared so that stray data does not become a partition.
        if (!e.rewrite) {
            if (!hadTable) {
                std::memset(slot, 0, 16);
            }
        } else if (e.length == 0) {
            std::memset(slot, 0, 16);
        } else {
            // A start of 0 is refused because sector 0 holds the table itself, and type 0 because
            // it marks an empty entry.
            if (e.startingOffset <= 0 || e.length < 0 || e.startingOffset % sb != 0 ||
                e.length % sb != 0 || e.type == 0) {
                return Fails(EINVAL);
            }
            const std::uint64_t start = static_cast<std::uint64_t>(e.startingOffset) / sb;
            const std::uint64_t count = static_cast<std::uint64_t>(e.length) / sb;
            // Start and count must fit the 32-bit MBR fields and lie on the disk. Subtracting
            // `start` from the size, after checking that it is smaller, avoids an overflowing sum.
            if (start > kMaxU32 || count > kMaxU32 || start >= disk->sectors() ||
                count > disk->sectors() - start) {
                return Fails(EINVAL);
            }
            EncodeMbrEntry(TablePartition{k + 1, start, count, e.type, e.bootIndicator},
                           disk->desc().heads, disk->desc().sectorsPerTrack,
                           std::span<std::uint8_t, 16>(slot, 16));
        }
        // Reads the slot back instead of using the request, so kept entries take part in the
        // overlap check along with the rewritten ones. Start is at +8 and the sector count at +12,
        // little-endian.
        if (slot[4] != 0 && LoadLe32(slot + 12) != 0) {
            placed.push_back(
                TablePartition{k + 1, LoadLe32(slot + 8), LoadLe32(slot + 12), slot[4], false});
        }
    }
    for (std::size_t i = 0; i < placed.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            // Partitions that merely touch are accepted: 2048 + 1000 sectors ends at 3048, and a
            // neighbour may start at 3048 but not at 3047.
            if (placed[i].start < placed[j].start + placed[j].sectors &&
                placed[j].start < placed[i].start + placed[i].sectors) {
                return Fails(EINVAL);
            }
        }
    }
    // The disk signature takes bytes 440 to 443 and the two bytes after it are zeroed. Whatever
    // stood before byte 440, such as boot code, is written back unchanged.
    StoreLe32(&sector[440], layout.signature);
    sector[444] = 0;
    sector[445] = 0;
    sector[510] = 0x55;
    sector[511] = 0xAA;
    // A GPT disk given an MBR loses both GPT headers, as on a real system,
    // so that nothing reads two tables.
    if (wasGpt && disk->sectors() > 2) {
        std::vector<std::uint8_t> header(sb);
        // The primary header is in sector 1 and the backup in the last sector. Each is zeroed just
        // when it carries the "EFI PART" mark, so other data there survives. This happens before
        // sector 0 is written, so a failure here leaves the old table in place.
        for (const std::uint64_t lba : {std::uint64_t{1}, disk->sectors() - 1}) {
            if (disk->ReadBytes(lba * sb, header) &&
                std::memcmp(header.data(), "EFI PART", 8) == 0 && !disk->ZeroBlocks(lba, 1)) {
                return Fails(EIO);
            }
        }
    }
    if (!disk->WriteBytes(0, sector)) {
        return Fails(EIO);
    }
    return true;
}

// Makes the machine take over the table now on the disk, the step that follows SetDriveLayout. It
// needs a disk handle but no write access, and a fault leaves the known volumes as they are.
bool MachineImpl::UpdateProperties(platform::Handle handle) {
    Notifications notes;
    bool ok = false;
    {
        std::lock_guard lock(mutex_);
        PromoteDueLetters();
        HandleRecord* r = HandleFor(handle, {HandleTarget::Kind::Disk});
        if (r == nullptr) {
            return false;
        }
        ImageDisk* disk = r->disk;
        ok = FaultAllows(VolumeOrDiskFault(nullptr, disk, "updateProperties", std::nullopt, 1),
                         disk, notes);
        if (ok) {
            RescanLocked(*DiskRecordById(disk->id()));
        }
    }
    Notify(notes);
    return ok;
}

std::optional<int> MachineImpl::GetDeviceNumber(platform::Handle handle) {
    std::lock_guard lock(mutex_);
    HandleRecord* r = UsableHandle(handle);
    if (r == nullptr) {
        return std::nullopt;
    }
    if (r->disk == nullptr) {
        return Failed(EINVAL, std::nullopt);
    }
    return r->disk->physicalNumber();
}

std::optional<std::vector<platform::DiskExtent>>
MachineImpl::GetVolumeDiskExtents(platform::Handle handle) {
    std::lock_guard lock(mutex_);
    HandleRecord* r = HandleFor(handle, {HandleTarget::Kind::Volume});
    if (r == nullptr) {
        return std::nullopt;
    }
    const VolumeRecord* v = VolumeByKey(r->volumeKey);
    const std::uint32_t sb = r->disk->sectorBytes();
    std::vector<platform::DiskExtent> extents;
    extents.push_back(platform::DiskExtent{r->disk->physicalNumber(),
                                           static_cast<std::int64_t>(v->state.startSector * sb),
                                           static_cast<std::int64_t>(v->state.sectors * sb)});
    // A volume that spans a second disk gets a second extent, computed with that disk's own sector
    // size. The extent is left out while that disk is unplugged.
    if (v->alsoOn) {
        if (DiskRecord* other = DiskRecordById(v->alsoOn->disk);
            other != nullptr && other->image->present()) {
            const std::uint32_t osb = other->image->sectorBytes();
            extents.push_back(platform::DiskExtent{
                other->image->physicalNumber(), static_cast<std::int64_t>(v->alsoOn->start * osb),
                static_cast<std::int64_t>(v->alsoOn->sectors * osb)});
        }
    }
    return extents;
}

// Reads no data: a range inside the disk or volume verifies unless a scripted fault hits one of
// its blocks.
bool MachineImpl::Verify(platform::Handle handle, std::uint64_t offset, std::uint64_t length) {
    Notifications notes;
    bool ok = false;
    {
        std::lock_guard lock(mutex_);
        HandleRecord* r = UsableHandle(handle);
        if (r == nullptr) {
            return false;
        }
        if (r->disk == nullptr) {
            return Fails(EINVAL);
        }
        const std::uint32_t sb = r->disk->sectorBytes();
        std::uint64_t base = 0;
        std::uint64_t size = r->disk->sizeBytes();
        VolumeRecord* v = nullptr;
        if (r->kind == HandleTarget::Kind::Volume) {
            v = VolumeByKey(r->volumeKey);
            if (v->state.lockedBy != platform::kNullHandle && v->state.lockedBy != handle) {
                return Fails(EACCES);
            }
            base = v->state.startSector * sb;
            size = v->state.sectors * sb;
        }
        // Compares with the space left after `offset`, because `offset + length` could overflow
        // for huge values.
        if (offset > size || length > size - offset) {
            return Fails(EINVAL);
        }
        const std::uint64_t first = (base + offset) / sb;
        // Last block touched, inclusive: on a disk handle, offset 512 and length 1024 give blocks
        // 1 to 2, so 2 blocks. Zero length is kept apart because `- 1` would step back before the
        // first block; it checks one block.
        const std::uint64_t last = length == 0 ? first : (base + offset + length - 1) / sb;
        ok = FaultAllows(VolumeOrDiskFault(v, r->disk, "verify", first, last - first + 1), r->disk,
                         notes);
    }
    Notify(notes);
    return ok;
}

// Succeeds when nobody else uses the volume. The lock belongs to this handle until UnlockVolume or
// Close, and meanwhile Open on the volume and VolumeBytesOf fail with EACCES.
bool MachineImpl::LockVolume(platform::Handle handle) {
    Notifications notes;
    bool ok = false;
    {
        std::lock_guard lock(mutex_);
        HandleRecord* r = HandleFor(handle, {HandleTarget::Kind::Volume});
        if (r == nullptr) {
            return false;
        }
        VolumeRecord* v = VolumeByKey(r->volumeKey);
        // Locks do not nest; a second request by the owner is refused before a fault is looked up.
        if (v->state.lockedBy == handle) {
            return Fails(EACCES);
        }
        ok = FaultAllows(VolumeOrDiskFault(v, r->disk, "lock", std::nullopt, 1), r->disk, notes);
        if (ok) {
            // Handles invalidated by a dismount do not count as open, so a volume can be locked
            // after a forced dismount even if their owners have not closed them.
            const bool othersOpen =
                std::any_of(handles_.begin(), handles_.end(), [&](const auto& entry) {
                    return entry.first != handle && entry.second.valid &&
                           entry.second.kind == HandleTarget::Kind::Volume &&
                           entry.second.volumeKey == r->volumeKey;
                });
            if (v->state.lockedBy != platform::kNullHandle || othersOpen || v->state.holders > 0) {
                ok = Fails(EACCES);
            } else {
                v->state.lockedBy = handle;
            }
        }
    }
    Notify(notes);
    return ok;
}

bool MachineImpl::UnlockVolume(platform::Handle handle) {
    std::lock_guard lock(mutex_);
    HandleRecord* r = HandleFor(handle, {HandleTarget::Kind::Volume});
    if (r == nullptr) {
        return false;
    }
    VolumeRecord* v = VolumeByKey(r->volumeKey);
    // Covers both an unlocked volume and one locked through another handle; neither may be
    // released from here.
    if (v->state.lockedBy != handle) {
        return Fails(ENOLCK);
    }
    v->state.lockedBy = platform::kNullHandle;
    return true;
}

// Works without a lock, but not against another handle's lock. The handle needs no write access,
// though its disk must be inside the write fence.
bool MachineImpl::DismountVolume(platform::Handle handle) {
    Notifications notes;
    bool ok = false;
    {
        std::lock_guard lock(mutex_);
        HandleRecord* r = HandleFor(handle, {HandleTarget::Kind::Volume, false, true});
        if (r == nullptr) {
            return false;
        }
        VolumeRecord* v = VolumeByKey(r->volumeKey);
        if (v->state.lockedBy != platform::kNullHandle && v->state.lockedBy != handle) {
            return Fails(EACCES);
        }
        ok =
            FaultAllows(VolumeOrDiskFault(v, r->disk, "dismount", std::nullopt, 1), r->disk, notes);
        if (ok) {
            // The file system goes; whoever held it open loses the handle.
            v->state.mounted = false;
            // With the holder count at zero and the other handles invalidated, the caller's own
            // handle survives and can go on to lock the volume.
            v->state.holders = 0;
            InvalidateVolumeHandles(v->key, handle);
        }
    }
    Notify(notes);
    return ok;
}

// Changes the type in three places that must agree: the table on the disk, the volume and the
// cached table. The two in memory change after the disk write has succeeded.
bool MachineImpl::SetPartitionType(platform::Handle handle, std::uint8_t type) {
    Notifications notes;
    ImageDisk* disk = nullptr;
    std::uint32_t number = 0;
    bool ok = false;
    {
        std::lock_guard lock(mutex_);
        HandleRecord* r = HandleFor(handle, {HandleTarget::Kind::Volume, true, true});
        if (r == nullptr) {
            return false;
        }
        VolumeRecord* v = VolumeByKey(r->volumeKey);
        // Just the four primary MBR entries can be changed this way, and type 0 would mark the
        // entry as empty.
        if (v->style != platform::PartitionStyle::Mbr || type == 0 ||
            v->state.partitionNumber < 1 || v->state.partitionNumber > 4) {
            return Fails(EINVAL);
        }
        if (v->state.lockedBy != platform::kNullHandle && v->state.lockedBy != handle) {
            return Fails(EACCES);
        }
        ok = FaultAllows(VolumeOrDiskFault(v, r->disk, "setPartitionType", std::nullopt, 1),
                         r->disk, notes);
        if (ok) {
            disk = r->disk;
            number = v->state.partitionNumber;
            // Rewrite the entry's type byte while the machine is locked, so
            // the table and the volume agree.
            std::uint8_t sector[512];
            // Partition numbers count from 1: number 2 has its entry at 446 + 16 = 462 and its
            // type byte at 466.
            std::uint8_t* slot = &sector[446 + 16 * (number - 1)];
            // The start sector is compared because the table may have been rewritten since the
            // last rescan; the entry with this number could then describe another partition.
            if (!disk->ReadBytes(0, sector) || sector[510] != 0x55 || sector[511] != 0xAA ||
                LoadLe32(slot + 8) != v->state.startSector) {
                ok = Fails(EIO);
            } else {
                slot[4] = type;
                if (!disk->WriteBytes(0, sector)) {
                    ok = Fails(EIO);
                } else {
                    v->state.type = type;
                    DiskRecord* d = DiskRecordById(disk->id());
                    for (TablePartition& p : d->table.partitions) {
                        if (p.number == number) {
                            p.type = type;
                        }
                    }
                }
            }
        }
    }
    Notify(notes);
    return ok;
}

platform::DriveType MachineImpl::GetDriveType(std::string_view rootPath) {
    std::lock_guard lock(mutex_);
    PromoteDueLetters();
    // Takes "C:" or "C:\" in either case; other forms, such as a longer path, report NoRootDir
    // like a letter without a volume.
    if (rootPath.size() < 2 || rootPath.size() > 3 || rootPath[1] != ':' ||
        (rootPath.size() == 3 && rootPath[2] != '\\')) {
        return platform::DriveType::NoRootDir;
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rootPath[0])));
    const VolumeRecord* v = VolumeByLetterLocked(letter);
    if (v == nullptr) {
        return platform::DriveType::NoRootDir;
    }
    const DiskRecord* d = DiskRecordById(v->state.diskId);
    return d->image->desc().mediaType == "removable" ? platform::DriveType::Removable
                                                     : platform::DriveType::Fixed;
}

std::optional<platform::DiskInstance> MachineImpl::GetDiskInstance(platform::Handle handle) {
    std::lock_guard lock(mutex_);
    HandleRecord* r = UsableHandle(handle);
    if (r == nullptr) {
        return std::nullopt;
    }
    // Controller and hub handles report EBADF here, where the other queries use EINVAL.
    if (r->disk == nullptr) {
        return Failed(EBADF, std::nullopt);
    }
    return InstanceOf(*r);
}

// ---- for the system view ------------------------------------------------------

std::optional<MachineImpl::VolumeBytes> MachineImpl::VolumeBytesOf(char letter) {
    std::lock_guard lock(mutex_);
    PromoteDueLetters();
    VolumeRecord* v = VolumeByLetterLocked(letter);
    if (v == nullptr) {
        return Failed(ENOENT, std::nullopt);
    }
    // No handle is passed in, so the lock's owner cannot be recognised and is refused as well.
    if (v->state.lockedBy != platform::kNullHandle) {
        return Failed(EACCES, std::nullopt);
    }
    DiskRecord* d = DiskRecordById(v->state.diskId);
    const std::uint32_t sb = d->image->sectorBytes();
    // The caller uses the range after the mutex is released. The instance goes along so that it
    // can tell whether the disk has been detached and attached again since.
    return VolumeBytes{d->image.get(),  v->state.startSector * sb, v->state.sectors * sb,
                       v->state.diskId, v->state.startSector,      d->instance};
}

// A letter that names no volume is ignored without an error.
void MachineImpl::SetMounted(char letter, bool mounted) {
    std::lock_guard lock(mutex_);
    if (VolumeRecord* v = VolumeByLetterLocked(letter)) {
        v->state.mounted = mounted;
    }
}

void MachineImpl::KeepLabel(const std::string& diskId, std::uint64_t startSector,
                            std::uint32_t serial, const std::string& label) {
    std::lock_guard lock(mutex_);
    // One label is kept per disk and start sector; a newer one replaces it together with its
    // serial.
    keptLabels_[{diskId, startSector}] = Held{label, serial};
}

std::optional<std::string> MachineImpl::KeptLabel(const std::string& diskId,
                                                  std::uint64_t startSector, std::uint32_t serial) {
    std::lock_guard lock(mutex_);
    auto it = keptLabels_.find({diskId, startSector});
    // A different serial means another file system now lies at that place, so the kept label no
    // longer applies.
    if (it == keptLabels_.end() || it->second.serial != serial) {
        return std::nullopt;
    }
    return it->second.label;
}

} // namespace sim
