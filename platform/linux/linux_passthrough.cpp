/*
 * Sends SCSI and ATA commands to the disk behind a handle. Scsi checks the handle, the write fence
 * and, for a volume, the written block range; then it uses either SG_IO or the block-command
 * emulation. That choice is stored in the open object under its mutex, so later commands on the
 * handle go straight to the right path. Ata wraps its request in a SCSI command block and uses the
 * same RunSgIo, but has no emulation to fall back on. Failures come back in the result's error
 * code.
 */
#include "platform/linux/linux_passthrough.h"

#include "platform/linux/linux_storage.h"
#include "platform/linux/scsi_io.h"
#include "platform/platform.h"

#include <cerrno>

namespace linuxbackend {

bool WriteInside(std::span<const std::uint8_t> cdb, std::uint64_t first, std::uint64_t count) {
    const auto range = WrittenBlocks(cdb);
    if (!range) {
        return true; // not a block write
    }
    // The order of the tests keeps the subtractions from wrapping below zero. With first = 100 and
    // count = 50, a write of 8 blocks at 140 passes (40 <= 42), and one at 143 fails (43 > 42).
    return range->lba >= first && range->count <= count &&
           range->lba - first <= count - range->count;
}

namespace {

// True only when the request itself was turned down with one of these codes; a command that
// completed with a bad SCSI status is an answer from the device, not a refusal.
bool RefusesSgIo(const platform::ScsiResult& result) {
    return !result.completed && (result.error.code == EINVAL || result.error.code == ENOTTY ||
                                 result.error.code == EOPNOTSUPP);
}

} // namespace

platform::ScsiResult LinuxPassThrough::Scsi(platform::Handle handle,
                                            const platform::ScsiRequest& request) {
    platform::ScsiResult result;
    auto object = backend_.handles().Get(handle);
    if (!object || (object->kind != HandleKind::Disk && object->kind != HandleKind::Volume)) {
        result.error.code = EBADF;
        platform::SetLastError(result.error.code);
        return result;
    }
    if (request.direction == platform::DataDirection::Out && !FenceAdmits(*object)) {
        // FenceAdmits has already reported this error through Fail, so only the result needs
        // filling in.
        result.error.code = platform::kErrorOutsideWriteFence;
        return result;
    }
    const BlockFacts facts = FactsOf(backend_, *object);
    if (object->IsVolume()) {
        const std::uint32_t block = object->disk.logicalBlock;
        // Sysfs counts in 512-byte units, command blocks in logical blocks: a volume starting at
        // unit 2048 on a disk with 4096-byte blocks starts at block 2048 * 512 / 4096 = 256.
        if (!WriteInside(request.cdb, facts.volumeStart512 * 512 / block,
                         facts.volumeSize512 * 512 / block)) {
            result.error.code = EPERM; // a volume handle writes only its own volume
            platform::SetLastError(result.error.code);
            return result;
        }
    }
    CommandPath path = CommandPath::Undecided;
    int refusal = 0;
    {
        // The lock covers only the copying. WholeDiskFd and DirectDiskFd take the same mutex
        // themselves, so it must not be held when they are called.
        std::lock_guard lock(object->mutex);
        path = object->path;
        refusal = object->refusal;
    }
    if (path != CommandPath::BlockIo) {
        const int fd = WholeDiskFd(backend_, *object);
        if (fd < 0) {
            result.error.code = static_cast<std::uint32_t>(errno);
            platform::SetLastError(result.error.code);
            return result;
        }
        result = RunSgIo(fd, request);
        if (path == CommandPath::Undecided) {
            // The first request decides: a SCSI disk keeps SG_IO whatever it
            // answers; a device that refuses SG_IO (loop, NVMe, virtio) gets
            // its block commands carried out with I/O on the device from now
            // on; any other failure decides nothing.
            if (object->disk.scsi || result.completed) {
                path = CommandPath::SgIo;
            } else if (RefusesSgIo(result)) {
                path = CommandPath::BlockIo;
                refusal = static_cast<int>(result.error.code);
            }
            std::lock_guard lock(object->mutex);
            object->path = path;
            object->refusal = refusal;
        }
    }
    // Also reached right after the request that settled the path, so the command SG_IO has just
    // refused is carried out here within the same call.
    if (path == CommandPath::BlockIo) {
        EmulatedDevice device;
        device.fd = DirectDiskFd(backend_, *object);
        device.sizeBytes = facts.diskSize512 * 512;
        device.blockSize = object->disk.logicalBlock;
        if (device.fd < 0) {
            // Clears what the refused SG_IO attempt left in the result, so that only the failure
            // to open is reported.
            result = {};
            result.error.code = static_cast<std::uint32_t>(errno);
        } else {
            result = EmulateBlockCommand(device, request, refusal);
        }
    }
    if (!result.completed) {
        platform::SetLastError(result.error.code);
    }
    return result;
}

platform::AtaResult LinuxPassThrough::Ata(platform::Handle handle,
                                          const platform::AtaRequest& request) {
    platform::AtaResult result;
    auto object = backend_.handles().Get(handle);
    if (!object || (object->kind != HandleKind::Disk && object->kind != HandleKind::Volume)) {
        result.error.code = EBADF;
        platform::SetLastError(result.error.code);
        return result;
    }
    if ((request.ataFlags & platform::kAtaFlagsDataOut) != 0 && !FenceAdmits(*object)) {
        result.error.code = platform::kErrorOutsideWriteFence;
        return result;
    }
    const int fd = WholeDiskFd(backend_, *object);
    if (fd < 0) {
        result.error.code = static_cast<std::uint32_t>(errno);
        platform::SetLastError(result.error.code);
        return result;
    }
    const auto cdb = BuildAtaPassThrough16(request);
    platform::ScsiRequest scsi;
    scsi.cdb = cdb;
    scsi.direction = AtaDirection(request);
    // A command without data gets an empty buffer even if the caller supplied one, so that the
    // length agrees with the direction.
    scsi.data =
        scsi.direction == platform::DataDirection::None ? std::span<std::uint8_t>{} : request.data;
    scsi.timeoutSeconds = request.timeoutSeconds;
    scsi.senseLength = 32;
    result = DecodeAtaResult(RunSgIo(fd, scsi));
    if (!result.completed) {
        platform::SetLastError(result.error.code);
    }
    return result;
}

} // namespace linuxbackend
