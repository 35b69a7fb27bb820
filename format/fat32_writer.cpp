#include "format/fat32_writer.h"

#include "format/bad_ranges.h"
#include "format/cluster_request.h"
#include "format/fat32_geometry.h"
#include "format/fat32_records.h"
#include "format/fat32_verify.h"
#include "format/format_runs.h"
#include "format/format_stop.h"
#include "format/scsi_block.h"
#include "platform/platform.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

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

std::uint64_t WholeSectors(std::int64_t bytes, std::uint32_t bytesPerSector) {
    return bytes > 0 && bytesPerSector > 0 ? static_cast<std::uint64_t>(bytes) / bytesPerSector : 0;
}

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
        if (!system.system().SleepUnless(kOpenRetryPauseMs, &FormatStopRequested)) {
            break;
        }
    }
    return platform::kNullHandle;
}

void ShowOk(const char* text) {
    platform::Current().messageBoxes().Show(text, "", platform::BoxButtons::Ok);
}

constexpr std::uint32_t kBadClusterEntry = 0x0FFFFFF7;

void Put32(std::span<std::uint8_t> at, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        at[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The clusters that overlap unreadable ranges, as ascending runs of cluster
// numbers [first, last]. metadataHit: a range lies in the reserved area, the
// FATs or cluster 2, which no FAT entry can keep out of use.
struct BadClusters {
    bool metadataHit = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    std::uint32_t count = 0;
};

BadClusters MapBadClusters(const BadRangeList& unreadable, const Fat32Geometry& g) {
    BadClusters bad;
    const std::uint64_t dataStart =
        g.reservedSectors + std::uint64_t{kFat32NumberOfFats} * g.fatSizeSectors;
    const std::uint64_t s = g.sectorsPerCluster;
    // Past the last cluster (the trimmed tail of the partition) nothing is used.
    const std::uint64_t usedEnd = dataStart + std::uint64_t{g.clusterCount} * s;
    for (const BadRange& r : unreadable.listed()) {
        if (r.firstSector < dataStart + s) {
            bad.metadataHit = true;
            return bad;
        }
        if (r.firstSector >= usedEnd) {
            continue;
        }
        const std::uint64_t last = std::min(r.firstSector + r.sectorCount, usedEnd) - 1;
        auto first = static_cast<std::uint32_t>((r.firstSector - dataStart) / s + 2);
        const auto lastCluster = static_cast<std::uint32_t>((last - dataStart) / s + 2);
        if (!bad.runs.empty() && first <= bad.runs.back().second) {
            first = bad.runs.back().second + 1; // a cluster shared with the previous range
        }
        if (first > lastCluster) {
            continue;
        }
        bad.count += lastCluster - first + 1;
        if (!bad.runs.empty() && first == bad.runs.back().second + 1) {
            bad.runs.back().second = lastCluster;
        } else {
            bad.runs.emplace_back(first, lastCluster);
        }
    }
    return bad;
}

// The first cluster from 3 up that is not bad (the FSInfo hint), or
// 0xFFFFFFFF ("unknown") when every one is.
std::uint32_t FirstGoodClusterFrom3(const BadClusters& bad, std::uint32_t clusterCount) {
    std::uint64_t cluster = 3;
    for (const auto& [first, last] : bad.runs) {
        if (first <= cluster && cluster <= last) {
            cluster = std::uint64_t{last} + 1;
        }
    }
    return cluster <= std::uint64_t{clusterCount} + 1 ? static_cast<std::uint32_t>(cluster)
                                                      : 0xFFFFFFFF;
}

// Hands each FAT sector that holds a bad cluster's entry to `put`, in
// ascending order, as the image that sector gets: sector 0 starts from
// `firstFatSector`, the others from zeros, and every bad entry is 0x0FFFFFF7.
bool ForEachBadFatSector(const BadClusters& bad, std::span<const std::uint8_t> firstFatSector,
                         const std::function<bool(std::uint64_t, std::span<std::uint8_t>)>& put) {
    const std::uint64_t perSector = firstFatSector.size() / 4;
    std::vector<std::uint8_t> image(firstFatSector.size());
    std::optional<std::uint64_t> current;
    for (const auto& [first, last] : bad.runs) {
        for (std::uint64_t cluster = first; cluster <= last;) {
            const std::uint64_t sector = cluster / perSector;
            if (current != sector) {
                if (current && !put(*current, image)) {
                    return false;
                }
                current = sector;
                if (sector == 0) {
                    std::copy(firstFatSector.begin(), firstFatSector.end(), image.begin());
                } else {
                    std::fill(image.begin(), image.end(), 0);
                }
            }
            const std::uint64_t end = std::min<std::uint64_t>(last, (sector + 1) * perSector - 1);
            for (; cluster <= end; ++cluster) {
                Put32(image, static_cast<std::size_t>(cluster % perSector) * 4, kBadClusterEntry);
            }
        }
    }
    return !current || put(*current, image);
}

// Leaves the volume with no file system anyone recognises: its first 64 KiB
// (the boot record and its backup, and where other file systems keep their
// boot areas) and its last sector (NTFS's backup boot sector) are cleared.
// Used when a run ends before the new file system is complete, so that the
// volume holds neither a half-written one nor the old one. Best effort: the
// run fails either way.
void ClearFileSystemSignatures(platform::Handle volume, std::uint64_t partitionStart,
                               std::uint64_t totalSectors, std::uint32_t blockLength) {
    if (totalSectors == 0 || blockLength == 0) {
        return;
    }
    const std::uint64_t piece = std::max<std::uint32_t>(kZeroPieceBytes / blockLength, 1);
    zero_sectors_LBA(volume, std::min(piece, totalSectors), partitionStart);
    if (totalSectors > piece) {
        zero_sectors_LBA(volume, 1, partitionStart + totalSectors - 1);
    }
}

// Steps 7 to 12: buffers, layout, records, clearing, sector writes and the
// hand-back of the volume. Everything that is written is written here.
// `unreadable` holds what the verification passed over (empty after a quick
// format); the clusters it touches are marked bad.
bool LayOutAndWrite(platform::Handle volume, std::uint32_t blockLength,
                    const platform::DiskGeometry& disk, const platform::PartitionInfo& partition,
                    const BadRangeList& unreadable) {
    const std::uint32_t bps = disk.bytesPerSector;
    SectorBuffer bootSector(bps);
    SectorBuffer fsInfo(bps);
    SectorBuffer bootSector2(bps);
    SectorBuffer firstFatSector(bps);
    if (!bootSector.data || !fsInfo.data || !bootSector2.data || !firstFatSector.data) {
        return false;
    }

    const Fat32Plan plan =
        planFat32Volume(partition.length, partition.startingOffset, bps, Fat32ClusterRequest());
    if (plan.status == Fat32Status::TooSmall) {
        ShowOk(kFat32TooSmallMessage);
        return false;
    }
    if (plan.status != Fat32Status::Ok) {
        return false;
    }
    Fat32Geometry g = plan.geometry;
    const std::uint64_t p = g.partitionStart;
    // Every sector written must have a 32-bit block address; refuse before
    // anything is written rather than clear part of the area.
    if (p + g.sectorsToClear - 1 > kLast32BitLba) {
        return false;
    }
    auto abandon = [&] {
        ClearFileSystemSignatures(volume, p, g.totalSectors, blockLength);
        return false;
    };

    // Unreadable sectors: the clusters over them are marked bad and left out
    // of the free count. Sectors no FAT entry can keep out of use, or more
    // ranges than were listed, fail the format as a failed clearing does.
    const BadClusters bad = MapBadClusters(unreadable, g);
    if (bad.metadataHit || !unreadable.complete()) {
        return abandon();
    }
    g.freeClusters -= bad.count;
    if (bad.count > 0) {
        g.nextFreeCluster = FirstGoodClusterFrom3(bad, g.clusterCount);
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

    // The reserved area with the boot record, both FATs and cluster 2. From
    // here on every failure leaves the volume with no file system anyone
    // recognises (abandon): a run reported as failed never leaves a FAT32
    // signature behind, nor the old file system.
    if (FormatStopRequested()) {
        return abandon();
    }
    if (!zero_sectors_LBA(volume, g.sectorsToClear, p)) {
        return abandon();
    }

    // The FAT sectors with bad-cluster entries, in both FATs, before the boot
    // record makes the volume recognisable. The first FAT sector takes its
    // entries into the image written below.
    const bool badMarked = ForEachBadFatSector(
        bad, firstFatSector.span(), [&](std::uint64_t sector, std::span<std::uint8_t> image) {
            if (sector == 0) {
                std::copy(image.begin(), image.end(), firstFatSector.span().begin());
                return true;
            }
            for (const std::uint64_t fat : {std::uint64_t{0}, std::uint64_t{g.fatSizeSectors}}) {
                if (FormatStopRequested() ||
                    !write_sector_LBA(volume, image, bps, p + g.reservedSectors + fat + sector,
                                      blockLength)) {
                    return false;
                }
            }
            return true;
        });
    if (!badMarked) {
        return abandon();
    }

    // The boot sector goes last: it is what makes the volume a FAT32 volume
    // to the system (blkid, the kernel, fsck.fat look at it first), so a run
    // cut off anywhere before it, also by SIGKILL or an unplug, where nothing
    // can clear up afterwards, leaves a volume nobody recognises.
    const struct {
        SectorBuffer* sector;
        std::uint64_t relative;
    } writes[] = {
        {&firstFatSector, g.reservedSectors},
        {&firstFatSector, std::uint64_t{g.reservedSectors} + g.fatSizeSectors},
        {&fsInfo, kFsInfoSector},
        {&bootSector2, kBootRecordSector2},
        {&bootSector, kBackupBootSector},
        {&fsInfo, kBackupBootSector + kFsInfoSector},
        {&bootSector2, kBackupBootSector + kBootRecordSector2},
        {&bootSector, kBootSectorSector},
    };
    for (const auto& write : writes) {
        if (FormatStopRequested() ||
            !write_sector_LBA(volume, write.sector->span(), bps, p + write.relative, blockLength)) {
            return abandon();
        }
    }

    // The new file system is complete: a stop from here on leaves it whole
    // and only makes the run fail. A failure to hand the volume back fails
    // the run, and a failed run leaves no file system.
    platform::Storage& storage = platform::Current().storage();
    if (!storage.SetPartitionType(volume, kFat32LbaPartitionType) ||
        !storage.DismountVolume(volume) || !storage.UnlockVolume(volume)) {
        return abandon();
    }
    return !FormatStopRequested();
}

} // namespace

bool format_volume_fat32(char driveLetter, bool quick) {
    platform::Storage& storage = platform::Current().storage();
    ResetFormatBadRanges();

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

    // A layout with more clusters than FAT32 can number is as much too big as
    // a volume of too many sectors (4096-byte sectors reach it first): refused
    // the same way, before the verification and before anything is written.
    const Fat32Status layout =
        planFat32Volume(partition->length, partition->startingOffset, bps, Fat32ClusterRequest())
            .status;
    if (layout == Fat32Status::TooManyClusters) {
        ShowOk(kFat32TooBigMessage);
        return false;
    }
    // A cluster size chosen by the user that gives no valid layout (the
    // command line checks it beforehand) fails here, with nothing written.
    if (Fat32ClusterRequest() != 0 && layout != Fat32Status::Ok) {
        return false;
    }

    // Sector numbers are computed in units of the geometry's sector size and
    // sent as device block addresses: a device whose blocks differ would be
    // written at the wrong places. Sectors below 512 bytes cannot hold the
    // records. Refuse both with nothing written.
    if (blockLength != bps || bps < kMinSectorBytes) {
        return false;
    }

    // 6. Verification (full format only). What it could not read is
    // published for the window and kept out of use below.
    BadRangeList unreadable;
    if (!quick) {
        if (VerifyWholeVolume(volume.get(), partition->length, bps, unreadable) ==
            VerifyOutcome::Stopped) {
            ClearFileSystemSignatures(volume.get(), WholeSectors(partition->startingOffset, bps),
                                      totalSectors, blockLength);
            volume.Close();
            g_nFat32Progress = 93;
            return false;
        }
        BadRangeReport report;
        report.volumeSectors = totalSectors;
        report.bytesPerSector = bps;
        report.firstDiskSector = WholeSectors(partition->startingOffset, bps);
        report.ranges = unreadable;
        PublishFormatBadRanges(report);
    }

    // 7 to 12, then 13: close, progress 93.
    const bool written = LayOutAndWrite(volume.get(), blockLength, *disk, *partition, unreadable);
    volume.Close();
    g_nFat32Progress = 93;
    return written;
}
