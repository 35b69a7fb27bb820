#pragma once
// The format job's texts, and FormatJob: the worker's procedure. It talks to
// the window only through FormatJobView, and to the drive through the drive
// context it is given.

#include "app/drive_identity.h"
#include "app/format_job_view.h"
#include "drive/smart.h"
#include "platform/storage.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

class DriveContext;

namespace job_text {
inline constexpr const char* kNoDrive = "There is no drive.";
inline constexpr const char* kNowRunning = "Now Running...";
inline constexpr const char* kWarning =
    "WARNING:\nFormatting will erase ALL data on this disk.\nTo format the disk, click OK. To "
    "quit, click CANCEL.";
inline constexpr const char* kGettingFormatInfo = "Getting Format Info...";
inline constexpr const char* kNoVolumeAfterLayout = "Partition Access Denied(0)";
inline constexpr const char* kLayoutNotWritten = "Partition Access Denied(1)";
inline constexpr const char* kGetInfoFailed = "Get info failed.";
inline constexpr const char* kPartitionInfoRefused = "Partition Access Denied(2)";
inline constexpr const char* kTooManyPartitions = "There are too many partitions in one drive";
inline constexpr const char* kIdentifyFailed = "Failed to identify the drive!";
inline constexpr const char* kSectorZeroUnreadable = "Partition Access Denied(3)";
inline constexpr const char* kSectorZeroUnwritable = "Partition Access Denied(4)";
inline constexpr const char* kTableNotReRead = "Partition Access Denied(5)";
inline constexpr const char* kReadyFormatting = "Ready Formatting...";
inline constexpr const char* kRefreshThenFormat = "Please refresh, then format.";
inline constexpr const char* kLetterChanged =
    "Drive Letter was changed. Please refresh, then format again.";
inline constexpr const char* kFormatSuccess = "Format Success!";
inline constexpr const char* kFormatFailed = "Format Failed!";
inline constexpr const char* kCannotComplete = "Formatting cannot be completed.";
// Ours: the chosen disk was removed while the job ran (with "Format Failed!").
inline constexpr const char* kDiskUnplugged =
    "The disk was unplugged during the format. Nothing more was written to any disk.";
// Ours: after "Format Success!", when the file system refused the label.
inline constexpr const char* kLabelNotSet =
    "The volume was formatted, but its label could not be set.";
} // namespace job_text

// What the window hands the job when Start is accepted.
struct JobSetup {
    std::string label; // read from the label field at Start
    // Partition style (0 MBR, 1 GPT, 2 raw) of the volume behind each letter
    // A..Z, as the last device selection found it.
    std::array<int, 26> partitionStyle{};
    // The identity of the chosen device as the list was built; nullopt when
    // the list holds none for it (nothing is then written).
    std::optional<DriveIdentity> listedIdentity;
    // The drive's health as Start's checks read it; a full FAT32 format that
    // found unreadable ranges reports its counts before and after.
    std::optional<smart::HealthReport> healthAtStart;
};

class FormatJob {
public:
    // The fixed waits of the job, in milliseconds.
    static constexpr std::uint32_t kVolumeWaitPassMs = 3000;
    static constexpr std::uint32_t kAfterSectorZeroWriteMs = 5000;
    static constexpr std::uint32_t kAfterReReadMs = 8000;
    // The slices of a wait on a clock that is not scaled: a stop ends the
    // wait within one (System::SleepUnless).
    static constexpr std::uint32_t kWaitSliceMs = 50;
    // How often, in real time, the job looks whether its disk is still
    // attached while it runs.
    static constexpr std::uint32_t kUnplugCheckMs = 50;

    FormatJob(FormatJobView& view, DriveContext& context, JobSetup setup);

    // The worker's procedure: open the drive, lay out the whole disk when
    // asked, examine, identify and align the volume, format it and set its
    // label. Ends early, writing nothing more, once a stop is requested
    // (RequestFormatStop).
    //
    // The job is bound to the disk it opens by drive number at its start:
    // that handle stays open until the end, and the write fence
    // (platform/storage.h) keeps every write of the job, and of the engines
    // it runs, on that disk's instance, whatever is opened again by a letter
    // or a name meanwhile. When the disk is removed the job ends at once as a
    // failure ("Format Failed!" and kDiskUnplugged), writing nothing more.
    void FormatDrive();

    // The volume the job formats.
    struct Volume {
        char letter = 0;
        std::uint32_t partitionNumber = 0; // 1 to 4
        std::int64_t startingOffset = 0;   // bytes from the start of the disk
    };

private:
    class UnplugWatch;

    // A stop was requested, by the user or because the disk was removed.
    static bool StopRequested();
    // Waits `milliseconds` through the platform's clock; false when a stop
    // ended the wait (seen within kStopCheckMs of real time at any scale).
    static bool WaitUnlessStopped(std::uint32_t milliseconds);
    // The steps after the drive was opened and bound; true when the format
    // succeeded.
    bool RunSteps(const JobChoices& choices, int driveNumber);
    // True once the bound disk is gone (looked at now, and by the watch);
    // the first time, the running engines are asked to stop.
    bool DiskLost();
    // The open handle lies on the bound disk.
    bool OnBoundDisk(platform::Handle handle);
    // Clears the boot areas of the whole-disk layout's new partition, so
    // that no file system is recognised there until the format writes one.
    void ClearNewPartition();
    // The drive about to be written is the disk the user chose from the list;
    // otherwise the job ends with "Please refresh, then format." and its box.
    bool SameDiskAsListed(int driveNumber);
    // Waits for the new volume of a whole-disk layout; its letter.
    std::optional<char> WaitForWholeDiskVolume(int driveNumber);
    // Steps 5 to 7: the volume's partition, or nullopt when the job ended
    // there (its status is shown).
    std::optional<Volume> ExamineVolume(char letter, int driveNumber);
    bool IdentifyForFormat();
    // Moves an MBR partition to a multiple of 8 sectors; false when the job
    // ended there.
    bool AlignPartition(const Volume& volume, int driveNumber);
    bool ReportLetterChanged();
    bool Format(char letter, int fileSystemIndex);

    FormatJobView& view_;
    DriveContext& context_;
    JobSetup setup_;
    // The disk the job is bound to: the drive handle opened at the start and
    // the instance it had then.
    platform::Handle boundDrive_ = platform::kNullHandle;
    platform::DiskInstance boundInstance_ = 0;
    std::atomic<bool> diskLost_{false};
};
