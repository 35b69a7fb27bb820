// FormatJob: the worker's steps between opening the drive and the format
// run: the identity check, waiting for the volume of a whole-disk layout,
// examining the volume, identifying the drive and moving an MBR partition to
// a multiple of eight sectors. All run on the worker thread.
#include "app/format_job.h"
#include "app/identify_attempts.h"
#include "app/partition_alignment.h"
#include "drive/drive_context.h"
#include "format/volume_prep.h"
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace {

constexpr int kVolumeWaitPasses = 10;
constexpr std::uint32_t kMaxPrimaryPartition = 4;

// A volume handle "\\.\%c:" (read and write, shared), closed on every way out.
class OpenVolume {
public:
    explicit OpenVolume(char letter) {
        char path[16];
        std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
        handle_ = platform::Current().storage().Open(path, platform::OpenOptions{});
    }
    ~OpenVolume() { platform::Current().storage().Close(handle_); }
    OpenVolume(const OpenVolume&) = delete;
    OpenVolume& operator=(const OpenVolume&) = delete;
    platform::Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != platform::kNullHandle; }

private:
    platform::Handle handle_ = platform::kNullHandle;
};

// True when the open volume lies on one disk, the given one.
bool LiesOnDisk(const OpenVolume& volume, int driveNumber) {
    const auto extents = platform::Current().storage().GetVolumeDiskExtents(volume.get());
    return extents && extents->size() == 1 && (*extents)[0].diskNumber == driveNumber;
}

// The disk instance under an open volume.
std::optional<platform::DiskInstance> InstanceOf(const OpenVolume& volume) {
    return platform::Current().storage().GetDiskInstance(volume.get());
}

// True when the letter names a volume of the disk (by its number and its
// instance) that starts at the offset.
bool LetterNamesVolumeAt(char letter, int driveNumber, platform::DiskInstance instance,
                         std::uint64_t startingOffset) {
    const OpenVolume volume(letter);
    if (!volume || !LiesOnDisk(volume, driveNumber) || InstanceOf(volume) != instance) {
        return false;
    }
    const auto info = platform::Current().storage().GetPartitionInfo(volume.get());
    return info && info->startingOffset >= 0 &&
           static_cast<std::uint64_t>(info->startingOffset) == startingOffset;
}

} // namespace

bool FormatJob::SameDiskAsListed(int driveNumber) {
    const IdentityReading now = ReadDriveIdentity(context_, driveNumber);
    if (StopRequested() || DiskLost()) {
        return false;
    }
    // A drive that no longer answers is not another drive: its own failure.
    if (now.unanswered) {
        view_.ShowBox(job_text::kIdentifyFailed);
        return false;
    }
    if (!now.identity || !setup_.listedIdentity || *now.identity != *setup_.listedIdentity) {
        return ReportLetterChanged();
    }
    return true;
}

std::optional<char> FormatJob::WaitForWholeDiskVolume(int driveNumber) {
    char letters[kMaxVolumeLetters] = {};
    for (int pass = 0; pass < kVolumeWaitPasses; ++pass) {
        const int count = find_disk_volume_letters(driveNumber, letters);
        if (!WaitUnlessStopped(kVolumeWaitPassMs)) {
            return std::nullopt;
        }
        if (count > 0) {
            return letters[0];
        }
    }
    view_.ShowStatus(job_text::kNoVolumeAfterLayout);
    return std::nullopt;
}

std::optional<FormatJob::Volume> FormatJob::ExamineVolume(char letter, int driveNumber) {
    const OpenVolume volume(letter);
    if (!volume) {
        view_.ShowStatus(job_text::kGetInfoFailed);
        return std::nullopt;
    }
    // The letter was taken from the lists when they were filled; a letter
    // that has since moved to a volume of another disk must not be formatted.
    if (!LiesOnDisk(volume, driveNumber) || InstanceOf(volume) != boundInstance_) {
        ReportLetterChanged();
        return std::nullopt;
    }
    const auto info = platform::Current().storage().GetPartitionInfo(volume.get());
    if (!info) {
        view_.ShowStatus(job_text::kPartitionInfoRefused);
        return std::nullopt;
    }
    if (info->number > kMaxPrimaryPartition) {
        view_.ShowStatus(job_text::kTooManyPartitions);
        return std::nullopt;
    }
    return Volume{letter, info->number, info->startingOffset};
}

bool FormatJob::IdentifyForFormat() {
    std::array<std::uint8_t, 512> block{};
    return IdentifyWithRetries(context_, block);
}

bool FormatJob::AlignPartition(const Volume& volume, int driveNumber) {
    platform::Storage& storage = platform::Current().storage();
    const platform::Handle drive = boundDrive_;
    const std::uint32_t sectorBytes = context_.identify->GetLogicalSectorBytes();
    if (!IsUsableSectorSize(sectorBytes)) {
        view_.ShowStatus(job_text::kSectorZeroUnreadable);
        return false;
    }
    std::vector<std::uint8_t> sector(std::max<std::size_t>(kSectorZeroMinBuffer, sectorBytes), 0);
    const std::span<std::uint8_t> sectorZero(sector.data(), sectorBytes);
    const auto read = storage.ReadAt(drive, 0, sectorZero);
    if (!read || *read < sectorBytes) {
        view_.ShowStatus(job_text::kSectorZeroUnreadable);
        return false;
    }

    // Entry k must be the volume's own: its start, in the disk's sectors,
    // must be where the system says the volume starts. Otherwise the table
    // does not describe this volume (a stale partition style, a numbering
    // that skips slots) and nothing is changed.
    const int k = static_cast<int>(volume.partitionNumber) - 1;
    const auto geometry = storage.GetGeometry(drive);
    if (k < 0 || k > 3 || !geometry || geometry->bytesPerSector == 0) {
        view_.ShowStatus(job_text::kSectorZeroUnreadable);
        return false;
    }
    const std::uint64_t diskSectorBytes = geometry->bytesPerSector;
    const MbrEntryPlace entry = ReadMbrEntry(sectorZero, k);
    if (volume.startingOffset < 0 ||
        entry.start * diskSectorBytes != static_cast<std::uint64_t>(volume.startingOffset)) {
        view_.ShowStatus(job_text::kSectorZeroUnreadable);
        return false;
    }
    const AlignmentPlan plan = PlanAlignment(entry);
    if (plan.need == AlignmentNeed::Aligned) {
        return true;
    }
    if (plan.need == AlignmentNeed::CannotMove) {
        view_.ShowStatus(job_text::kSectorZeroUnreadable);
        return false;
    }
    if (StopRequested() || !SameDiskAsListed(driveNumber)) {
        return false;
    }
    WriteMbrEntry(sectorZero, k, plan.moved);

    // From the write to the re-read the table is changed as one step; a stop
    // ends the job after the re-read (the table is then the new one, whole).
    view_.ShowStatus(job_text::kReadyFormatting);
    const auto written = storage.WriteAt(drive, 0, sectorZero);
    if (!written || *written < sectorBytes) {
        view_.ShowStatus(job_text::kSectorZeroUnwritable);
        return false;
    }
    storage.Flush(drive);
    const bool waited = WaitUnlessStopped(kAfterSectorZeroWriteMs);
    if (!storage.UpdateProperties(drive)) {
        view_.ShowStatus(job_text::kTableNotReRead);
        return false;
    }
    if (!waited || !WaitUnlessStopped(kAfterReReadMs)) {
        return false;
    }
    char rootPath[] = "?:\\";
    rootPath[0] = volume.letter;
    const platform::DriveType type = storage.GetDriveType(rootPath);
    if (type != platform::DriveType::Fixed && type != platform::DriveType::Removable) {
        return ReportLetterChanged();
    }
    // The letter must name the moved partition, not a volume that took the
    // letter meanwhile.
    if (!LetterNamesVolumeAt(volume.letter, driveNumber, boundInstance_,
                             plan.moved.start * diskSectorBytes)) {
        return ReportLetterChanged();
    }
    return true;
}

bool FormatJob::ReportLetterChanged() {
    if (DiskLost()) {
        return false; // the job ends with the removal's own texts
    }
    view_.ShowStatus(job_text::kRefreshThenFormat);
    view_.ShowBox(job_text::kLetterChanged);
    return false;
}
