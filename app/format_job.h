#pragma once
// The format job's texts, and FormatJob: the worker's procedure. It talks to
// the window only through FormatJobView, and to the drive through the drive
// context it is given.

#include "app/drive_identity.h"
#include "app/format_job_view.h"

#include <array>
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
};

class FormatJob {
public:
    // The fixed waits of the job, in milliseconds.
    static constexpr std::uint32_t kVolumeWaitPassMs = 3000;
    static constexpr std::uint32_t kAfterSectorZeroWriteMs = 5000;
    static constexpr std::uint32_t kAfterReReadMs = 8000;
    // A wait is made of slices of at most this length, so that a stop ends
    // it early; each slice goes through the platform's Sleep (and its clock).
    static constexpr std::uint32_t kWaitSliceMs = 50;

    FormatJob(FormatJobView& view, DriveContext& context, JobSetup setup);

    // The worker's procedure: open the drive, lay out the whole disk when
    // asked, examine, identify and align the volume, format it and set its
    // label. Ends early, writing nothing more, once a stop is requested
    // (RequestFormatStop).
    void FormatDrive();

    // The volume the job formats.
    struct Volume {
        char letter = 0;
        std::uint32_t partitionNumber = 0; // 1 to 4
        std::int64_t startingOffset = 0;   // bytes from the start of the disk
    };

private:
    static bool StopRequested();
    // Waits `milliseconds` in slices; false when a stop ended the wait.
    static bool WaitUnlessStopped(std::uint32_t milliseconds);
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
};
