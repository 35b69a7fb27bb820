#include "format/fat32_writer.h"

#include "format/fat32_geometry.h"
#include "format/fat32_records.h"
#include "format/fat32_verify.h"
#include "format/format_runs.h"
#include "format/scsi_block.h"
#include "platform/platform.h"

#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>

namespace {

constexpr int kOpenAttempts = 5;
constexpr std::uint32_t kOpenRetryPauseMs = 1000;
constexpr std::uint32_t kMinSectorBytes = 512;
constexpr std::uint64_t kLast32BitLba = 0xFFFFFFFFull;

// The volume handle, closed on every way out (which also releases the lock).
class VolumeHandle {
public:
    explicit VolumeHandle(platform::Handle handle) : handle_(handle) {}
    ~VolumeHandle() { Close(); }
    VolumeHandle(const VolumeHandle&) = delete;
    VolumeHandle& operator=(const VolumeHandle&) = delete;
    platform::Handle get() const { return handle_; }
    void Close() {
        if (handle_ != platform::kNullHandle) {
            platform::Current().storage().Close(handle_);
            handle_ = platform::kNullHandle;
        }
    }

private:
    platform::Handle handle_;
};

// One zero-filled sector buffer; empty when it could not be allocated.
struct SectorBuffer {
    explicit SectorBuffer(std::uint32_t bytes)
        : data(new (std::nothrow) std::uint8_t[bytes]()), size(bytes) {}
    std::span<std::uint8_t> span() { return {data.get(), size}; }
    std::unique_ptr<std::uint8_t[]> data;
    std::uint32_t size;
};

// "\\.\Z:" with the Z replaced by the letter; five attempts, a pause of one
// second after each failed one.
platform::Handle OpenVolume(char driveLetter) {
    std::string path = "\\\\.\\Z:";
    path[4] = driveLetter;
    platform::OpenOptions options;
    options.read = true;
    options.write = true;
    options.shareRead = true;
    options.shareWrite = true;
    options.noBuffering = true;
    platform::Platform& system = platform::Current();
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const platform::Handle handle = system.storage().Open(path, options);
        if (handle != platform::kNullHandle) {
            return handle;
        }
        system.system().Sleep(kOpenRetryPauseMs);
    }
    return platform::kNullHandle;
}

void ShowOk(const char* text) {
    platform::Current().messageBoxes().Show(text, "", platform::BoxButtons::Ok);
}

// Steps 7 to 12: buffers, layout, records, clearing, sector writes and the
// hand-back of the volume. Everything that is written is written here.
bool LayOutAndWrite(platform::Handle volume, std::uint32_t blockLength,
                    const platform::DiskGeometry& disk, const platform::PartitionInfo& partition) {
    const std::uint32_t bps = disk.bytesPerSector;
    SectorBuffer bootSector(bps);
    SectorBuffer fsInfo(bps);
    SectorBuffer bootSector2(bps);
    SectorBuffer firstFatSector(bps);
    if (!bootSector.data || !fsInfo.data || !bootSector2.data || !firstFatSector.data) {
        return false;
    }

    const Fat32Plan plan = planFat32Volume(partition.length, partition.startingOffset, bps);
    if (plan.status == Fat32Status::TooSmall) {
        ShowOk(kFat32TooSmallMessage);
        return false;
    }
    if (plan.status != Fat32Status::Ok) {
        return false;
    }
    const Fat32Geometry& g = plan.geometry;
    const std::uint64_t p = g.partitionStart;
    // Every sector written must have a 32-bit block address; refuse before
    // anything is written rather than clear part of the area.
    if (p + g.sectorsToClear - 1 > kLast32BitLba) {
        return false;
    }

    Fat32BootSectorInputs inputs;
    inputs.sectorsPerTrack = disk.sectorsPerTrack;
    inputs.tracksPerCylinder = disk.tracksPerCylinder;
    inputs.hiddenSectors = partition.hiddenSectors;
    inputs.serialNumber = MakeVolumeSerialNumber(platform::Current().system().Now());
    if (!FillBootSector(bootSector.span(), g, inputs) || !FillFsInfoSector(fsInfo.span(), g) ||
        !FillBootRecordSector2(bootSector2.span()) || !FillFirstFatSector(firstFatSector.span())) {
        return false;
    }

    // The reserved area with the boot record, both FATs and cluster 2.
    if (!zero_sectors_LBA(volume, g.sectorsToClear, p)) {
        return false;
    }

    const struct {
        SectorBuffer* sector;
        std::uint64_t relative;
    } writes[] = {
        {&bootSector, kBootSectorSector},
        {&fsInfo, kFsInfoSector},
        {&bootSector2, kBootRecordSector2},
        {&bootSector, kBackupBootSector},
        {&fsInfo, kBackupBootSector + kFsInfoSector},
        {&bootSector2, kBackupBootSector + kBootRecordSector2},
        {&firstFatSector, g.reservedSectors},
        {&firstFatSector, std::uint64_t{g.reservedSectors} + g.fatSizeSectors},
    };
    for (const auto& write : writes) {
        if (!write_sector_LBA(volume, write.sector->span(), bps, p + write.relative, blockLength)) {
            return false;
        }
    }

    platform::Storage& storage = platform::Current().storage();
    return storage.SetPartitionType(volume, kFat32LbaPartitionType) &&
           storage.DismountVolume(volume) && storage.UnlockVolume(volume);
}

} // namespace

bool format_volume_fat32(char driveLetter, bool quick) {
    platform::Storage& storage = platform::Current().storage();

    // 1. Open.
    VolumeHandle volume(OpenVolume(driveLetter));
    if (volume.get() == platform::kNullHandle) {
        return false;
    }

    // 2. The device's block size, used for every sector write.
    g_nFat32Progress = 8;
    const std::uint32_t blockLength = scsi_read_capacity(volume.get());

    // 3. Lock, geometry, partition information.
    if (!storage.LockVolume(volume.get())) {
        return false;
    }
    const std::optional<platform::DiskGeometry> disk = storage.GetGeometry(volume.get());
    if (!disk) {
        return false;
    }
    const std::optional<platform::PartitionInfo> partition = storage.GetPartitionInfo(volume.get());
    if (!partition) {
        return false;
    }

    // 4. Sector size.
    const std::uint32_t bps = disk->bytesPerSector;
    if (bps == 0) {
        platform::Current().messageBoxes().Show(kFat32ZeroSectorSizeMessage, "",
                                                platform::BoxButtons::Ok);
        ShowOk(kFat32TooSmallMessage);
        return false;
    }

    // 5. Size limits.
    const std::uint64_t totalSectors =
        partition->length > 0 ? static_cast<std::uint64_t>(partition->length) / bps : 0;
    switch (checkFat32Capacity(totalSectors)) {
    case Fat32Status::TooSmall:
        ShowOk(kFat32TooSmallMessage);
        return false;
    case Fat32Status::TooBig:
        ShowOk(kFat32TooBigMessage);
        return false;
    default:
        break;
    }

    // Sector numbers are computed in units of the geometry's sector size and
    // sent as device block addresses: a device whose blocks differ would be
    // written at the wrong places. Sectors below 512 bytes cannot hold the
    // records. Refuse both with nothing written.
    if (blockLength != bps || bps < kMinSectorBytes) {
        return false;
    }

    // 6. Verification (full format only).
    if (!quick) {
        VerifyWholeVolume(volume.get(), partition->length, bps);
    }

    // 7 to 12, then 13: close, progress 93.
    const bool written = LayOutAndWrite(volume.get(), blockLength, *disk, *partition);
    volume.Close();
    g_nFat32Progress = 93;
    return written;
}
