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
    return range->lba >= first && range->count <= count &&
           range->lba - first <= count - range->count;
}

platform::ScsiResult LinuxPassThrough::Scsi(platform::Handle handle,
                                            const platform::ScsiRequest& request) {
    platform::ScsiResult result;
    auto object = backend_.handles().Get(handle);
    if (!object || (object->kind != HandleKind::Disk && object->kind != HandleKind::Volume)) {
        result.error.code = EBADF;
        platform::SetLastError(result.error.code);
        return result;
    }
    if (object->IsVolume()) {
        const std::uint32_t block = object->disk.logicalBlock;
        if (!WriteInside(request.cdb, VolumeStart(backend_, *object) / block,
                         VolumeLength(backend_, *object) / block)) {
            result.error.code = EPERM; // a volume handle writes only its own volume
            platform::SetLastError(result.error.code);
            return result;
        }
    }
    const int fd = WholeDiskFd(backend_, *object);
    if (fd < 0) {
        result.error.code = static_cast<std::uint32_t>(errno);
        platform::SetLastError(result.error.code);
        return result;
    }
    result = RunSgIo(fd, request);
    const bool refused = !result.completed && !object->disk.scsi &&
                         (result.error.code == EINVAL || result.error.code == ENOTTY ||
                          result.error.code == EOPNOTSUPP);
    if (refused) {
        // The device takes no SCSI commands (loop, NVMe, virtio): carry out
        // the block commands with I/O on the device itself.
        EmulatedDevice device;
        device.fd = DirectDiskFd(backend_, *object);
        device.sizeBytes = backend_.root()
                               .ReadNumber(object->disk.sysPath + "/size")
                               .value_or(object->disk.size512) *
                           512;
        device.blockSize = object->disk.logicalBlock;
        if (device.fd < 0) {
            result.error.code = static_cast<std::uint32_t>(errno);
        } else {
            result = EmulateBlockCommand(device, request, static_cast<int>(result.error.code));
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
