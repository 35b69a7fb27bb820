// FormatJob: the format worker's procedure, from opening the drive to the
// outcome. The steps that examine and prepare the volume are in
// format_job_steps.cpp. Everything here runs on the worker thread.
#include "app/format_job.h"

#include "app/device_entry.h"
#include "drive/drive_context.h"
#include "drive/whole_disk_layout.h"
#include "format/bad_ranges.h"
#include "format/format_runs.h"
#include "format/format_stop.h"
#include "format/volume_prep.h"
#include "platform/platform.h"

#include <QByteArray>
#include <algorithm>

namespace {

constexpr std::uint32_t kNtfsPartitionType = 0x07;
constexpr std::uint32_t kFat32PartitionType = 0x0B;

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

FormatJob::FormatJob(FormatJobView& view, DriveContext& context, JobSetup setup)
    : view_(view), context_(context), setup_(std::move(setup)) {}

bool FormatJob::StopRequested() {
    return FormatStopRequested();
}

bool FormatJob::WaitUnlessStopped(std::uint32_t milliseconds) {
    platform::System& system = platform::Current().system();
    while (milliseconds > 0) {
        if (StopRequested()) {
            return false;
        }
        const std::uint32_t slice = std::min(milliseconds, kWaitSliceMs);
        system.Sleep(slice);
        milliseconds -= slice;
    }
    return !StopRequested();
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

    char letter = 0;
    if (choices.driveIndex > 0) {
        // A volume: its entry is "%c:".
        const QByteArray entry = choices.driveEntry.toLatin1();
        letter = entry.isEmpty() ? '\0' : entry[0];
        if (letter < 'C' || letter > 'Z') {
            view_.ShowStatus(job_text::kGetInfoFailed);
            return;
        }
    } else {
        if (!SameDiskAsListed(*driveNumber)) {
            return;
        }
        const std::uint32_t types[1] = {choices.fileSystemIndex != 0 ? kFat32PartitionType
                                                                     : kNtfsPartitionType};
        // A layout that was not written (or not re-read) leaves the old
        // volumes in place: formatting one of them would not be the whole
        // disk the user chose.
        if (context_.current != nullptr && WriteWholeDiskLayout(context_.current, types) == 0) {
            view_.ShowStatus(job_text::kLayoutNotWritten);
            return;
        }
        const std::optional<char> found = WaitForWholeDiskVolume(*driveNumber);
        if (!found) {
            return;
        }
        letter = *found;
        view_.ShowProgress(0);
    }
    if (StopRequested()) {
        return;
    }

    const std::optional<Volume> volume = ExamineVolume(letter, *driveNumber);
    if (!volume || StopRequested()) {
        return;
    }
    if (!IdentifyForFormat()) {
        if (!StopRequested()) {
            view_.ShowBox(job_text::kIdentifyFailed);
        }
        return;
    }
    if (StopRequested()) {
        return;
    }
    const auto style = static_cast<platform::PartitionStyle>(
        setup_.partitionStyle[static_cast<std::size_t>(letter - 'A')]);
    if (style == platform::PartitionStyle::Mbr && !AlignPartition(*volume, *driveNumber)) {
        return;
    }
    if (StopRequested() || !SameDiskAsListed(*driveNumber)) {
        return;
    }
    Format(letter, choices.fileSystemIndex);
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
    // holds then is either no file system or the complete new one.
    if (StopRequested()) {
        return false;
    }
    if (formatted) {
        view_.ShowStatus(job_text::kFormatSuccess);
        const std::string driveText{letter, ':'};
        // The format stands whatever becomes of the label; a label the file
        // system refuses is said, not passed over.
        if (!platform::Current().system().SetVolumeLabel(driveText, setup_.label) &&
            !StopRequested()) {
            view_.ShowBox(job_text::kLabelNotSet);
        }
        // A full format that passed over unreadable sectors says so: they
        // are kept out of use, and the user should know the disk has them.
        const std::string badRanges = DescribeBadRanges(LastFormatBadRanges());
        if (!badRanges.empty() && !StopRequested()) {
            view_.ShowBox(badRanges.c_str());
        }
    } else {
        view_.ShowStatus(job_text::kFormatFailed);
        view_.ShowBox(job_text::kCannotComplete);
    }
    return formatted;
}
