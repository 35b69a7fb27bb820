// FormatJob: the format worker's procedure, from opening the drive to the
// outcome. The steps that examine and prepare the volume are in
// format_job_steps.cpp. Everything here runs on the worker thread.
#include "app/format_job.h"

#include "app/device_entry.h"
#include "app/start_findings.h"
#include "drive/drive_context.h"
#include "drive/whole_disk_layout.h"
#include "format/bad_ranges.h"
#include "format/fat32_label.h"
#include "format/format_runs.h"
#include "format/format_stop.h"
#include "format/volume_prep.h"
#include "platform/platform.h"

#include <QByteArray>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kNtfsPartitionType = 0x07;
constexpr std::uint32_t kFat32PartitionType = 0x0B;
// What ClearNewPartition clears at the start of a new partition.
constexpr std::uint64_t kBootAreaBytes = 65536;

// Closes the drive handle of the job's context on every way out.
class DriveClosedOnExit {
public:
    explicit DriveClosedOnExit(DriveContext& context) : context_(context) {}
    ~DriveClosedOnExit() { context_.CloseDrive(); }
    DriveClosedOnExit(const DriveClosedOnExit&) = delete;
    DriveClosedOnExit& operator=(const DriveClosedOnExit&) = delete;

private:
    DriveContext& context_;
};

// The "Formatting" animation runs for as long as this lives.
class FormatRunShown {
public:
    explicit FormatRunShown(FormatJobView& view) : view_(view) { view_.FormatRunBegins(); }
    ~FormatRunShown() { view_.FormatRunEnded(); }
    FormatRunShown(const FormatRunShown&) = delete;
    FormatRunShown& operator=(const FormatRunShown&) = delete;

private:
    FormatJobView& view_;
};

} // namespace

// Looks every kUnplugCheckMs of real time whether the bound disk is still
// attached, for as long as it lives; asks the running engines to stop the
// moment it is gone, so that nothing waits for a disk that is not there.
class FormatJob::UnplugWatch {
public:
    explicit UnplugWatch(FormatJob& job) : job_(job), thread_([this] { Run(); }) {}
    ~UnplugWatch() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    UnplugWatch(const UnplugWatch&) = delete;
    UnplugWatch& operator=(const UnplugWatch&) = delete;

private:
    void Run() {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(kUnplugCheckMs),
                               [this] { return ending_; })) {
            lock.unlock();
            const bool lost = job_.DiskLost();
            lock.lock();
            if (lost) {
                return;
            }
        }
    }

    FormatJob& job_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    std::thread thread_; // last: starts once the members above exist
};

FormatJob::FormatJob(FormatJobView& view, DriveContext& context, JobSetup setup)
    : view_(view), context_(context), setup_(std::move(setup)) {}

bool FormatJob::StopRequested() {
    return FormatStopRequested();
}

bool FormatJob::WaitUnlessStopped(std::uint32_t milliseconds) {
    return platform::Current().system().SleepUnless(milliseconds, &FormatStopRequested);
}

bool FormatJob::DiskLost() {
    if (diskLost_.load()) {
        return true;
    }
    if (boundInstance_ == 0) {
        return false; // not bound yet
    }
    const std::optional<platform::DiskInstance> now =
        platform::Current().storage().GetDiskInstance(boundDrive_);
    if (now && *now == boundInstance_) {
        return false;
    }
    if (!diskLost_.exchange(true)) {
        // The engines test the stop request at their boundaries; the fence
        // already keeps them off every other disk meanwhile.
        RequestFormatStop();
    }
    return true;
}

bool FormatJob::OnBoundDisk(platform::Handle handle) {
    const std::optional<platform::DiskInstance> instance =
        platform::Current().storage().GetDiskInstance(handle);
    return instance && *instance == boundInstance_;
}

void FormatJob::FormatDrive() {
    const JobChoices choices = view_.ReadChoices();
    context_.current = context_.usb.get();
    context_.usbCurrent = 1;
    const DriveClosedOnExit closeDrive(context_);
    const std::optional<int> driveNumber = DriveNumberOfEntry(choices.deviceEntry);
    if (!driveNumber) {
        view_.ShowStatus(job_text::kGetInfoFailed);
        return;
    }
    context_.usb->SelectDrive(*driveNumber);
    view_.ShowStatus(job_text::kGettingFormatInfo);
    if (StopRequested()) {
        return;
    }
    // The disk under the number now is the one the job binds to; whether it
    // is the one the user chose is checked before the first write.
    boundDrive_ = context_.usb->m_hDevice;
    const std::optional<platform::DiskInstance> instance =
        boundDrive_ != platform::kNullHandle
            ? platform::Current().storage().GetDiskInstance(boundDrive_)
            : std::nullopt;
    if (!instance) {
        // No disk has the number any more.
        ReportLetterChanged();
        return;
    }
    boundInstance_ = *instance;
    bool succeeded = false;
    {
        const platform::ScopedWriteFence fence(boundInstance_);
        const UnplugWatch watch(*this);
        succeeded = RunSteps(choices, *driveNumber);
    }
    // A step that failed may have failed because the disk went; a success
    // was reported only while the disk was there.
    if (!succeeded && DiskLost()) {
        view_.ShowStatus(job_text::kFormatFailed);
        view_.ShowBox(job_text::kDiskUnplugged);
    }
}

bool FormatJob::RunSteps(const JobChoices& choices, int driveNumber) {
    char letter = 0;
    if (choices.driveIndex > 0) {
        // A volume: its entry is "%c:".
        const QByteArray entry = choices.driveEntry.toLatin1();
        letter = entry.isEmpty() ? '\0' : entry[0];
        if (letter < 'C' || letter > 'Z') {
            view_.ShowStatus(job_text::kGetInfoFailed);
            return false;
        }
    } else {
        if (!SameDiskAsListed(driveNumber)) {
            return false;
        }
        const std::uint32_t types[1] = {choices.fileSystemIndex != 0 ? kFat32PartitionType
                                                                     : kNtfsPartitionType};
        // A layout that was not written (or not re-read) leaves the old
        // volumes in place: formatting one of them would not be the whole
        // disk the user chose.
        if (context_.current != nullptr && WriteWholeDiskLayout(context_.current, types) == 0) {
            if (!DiskLost()) {
                view_.ShowStatus(job_text::kLayoutNotWritten);
            }
            return false;
        }
        ClearNewPartition();
        const std::optional<char> found = WaitForWholeDiskVolume(driveNumber);
        if (!found) {
            return false;
        }
        letter = *found;
        view_.ShowProgress(0);
    }
    if (StopRequested()) {
        return false;
    }

    const std::optional<Volume> volume = ExamineVolume(letter, driveNumber);
    if (!volume || StopRequested()) {
        return false;
    }
    if (!IdentifyForFormat()) {
        if (!StopRequested() && !DiskLost()) {
            view_.ShowBox(job_text::kIdentifyFailed);
        }
        return false;
    }
    if (StopRequested()) {
        return false;
    }
    const auto style = static_cast<platform::PartitionStyle>(
        setup_.partitionStyle[static_cast<std::size_t>(letter - 'A')]);
    if (style == platform::PartitionStyle::Mbr && !AlignPartition(*volume, driveNumber)) {
        return false;
    }
    if (StopRequested() || !SameDiskAsListed(driveNumber)) {
        return false;
    }
    return Format(letter, choices.fileSystemIndex);
}

void FormatJob::ClearNewPartition() {
    platform::Storage& storage = platform::Current().storage();
    const auto geometry = storage.GetGeometry(boundDrive_);
    const auto layout =
        geometry ? BuildWholeDiskLayout(*geometry, kNtfsPartitionType) : std::nullopt;
    if (!layout || geometry->bytesPerSector == 0) {
        return;
    }
    // The first 64 KiB hold the boot sectors of every file system we write
    // or replace (with FAT32's backup at sector 6); NTFS keeps its backup in
    // the last sector, where a probe of the partition looks for it.
    const std::uint64_t sector = geometry->bytesPerSector;
    const auto start = static_cast<std::uint64_t>(layout->entries[0].startingOffset);
    const auto length = static_cast<std::uint64_t>(layout->entries[0].length);
    const std::uint64_t head = std::min<std::uint64_t>(length, kBootAreaBytes / sector * sector);
    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::max(head, sector)), 0);
    storage.WriteAt(boundDrive_, start, std::span(zeros).first(static_cast<std::size_t>(head)));
    if (length > head) {
        storage.WriteAt(boundDrive_, start + length - sector,
                        std::span(zeros).first(static_cast<std::size_t>(sector)));
    }
    // Best effort: a disk that refuses these writes fails the format next.
    storage.Flush(boundDrive_);
}

bool FormatJob::Format(char letter, int fileSystemIndex) {
    bool formatted = false;
    {
        const FormatRunShown animation(view_);
        const bool quick = view_.ReadQuickFormatBox();
        // The report of an earlier job's verification must not be shown
        // after this one.
        ResetFormatBadRanges();
        if (fileSystemIndex == 0) {
            release_volume(letter, false);
            context_.formatKind = kFormatKindSystem;
            formatted = run_system_format(letter, quick) != 0;
        } else {
            formatted = format_drive_letter(letter, context_, quick, kFormatKindFat32);
        }
    }
    // A stopped job reports no outcome: the window closes. What the volume
    // holds then is either no file system or the complete new one. A job
    // whose disk was removed reports that instead (FormatDrive).
    if (StopRequested() || DiskLost()) {
        return false;
    }
    if (formatted) {
        view_.ShowStatus(job_text::kFormatSuccess);
        const std::string driveText{letter, ':'};
        // The format stands whatever becomes of the label; a label the file
        // system refuses is said, not passed over. FAT32 labels are written
        // by our own engine, which knows the layout it just wrote (the
        // system's tools refuse volumes of more than 2^27 clusters).
        const bool labelled =
            fileSystemIndex == 0
                ? platform::Current().system().SetVolumeLabel(driveText, setup_.label)
                : write_fat32_label(letter, setup_.label);
        if (!labelled && !StopRequested() && !DiskLost()) {
            view_.ShowBox(job_text::kLabelNotSet);
        }
        // A full format that passed over unreadable sectors says so: they
        // are kept out of use, and the user should know the disk has them.
        // After FAT32's verification the drive's own reallocated and pending
        // counts, before and after, say whether it has started reallocating;
        // only then is the drive asked again (a clean job sends nothing more).
        std::string badRanges = DescribeBadRanges(LastFormatBadRanges());
        if (!badRanges.empty() && !StopRequested()) {
            if (fileSystemIndex != 0) {
                const std::string counts = smart::DescribeCountChange(
                    setup_.healthAtStart, ReadHealthOfOpenDrive(context_));
                if (!counts.empty()) {
                    badRanges += "\n" + counts;
                }
            }
            view_.ShowBox(badRanges.c_str());
        }
    } else {
        view_.ShowStatus(job_text::kFormatFailed);
        view_.ShowBox(job_text::kCannotComplete);
    }
    return formatted;
}
