#pragma once
// The format job's texts and what its worker carries from step to step.

#include "app/tarvo_dlg.h"

#include <QString>
#include <cstdint>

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
} // namespace job_text

// The choices of the window, as the worker reads them when the job begins.
struct CTarvoDlg::JobChoices {
    QString deviceEntry; // "%d: %s"
    int driveIndex = -1; // 0: "Whole Hard Disk"; above: a volume "%c:"
    QString driveEntry;
    int fileSystemIndex = 0; // 0: NTFS, any other: FAT32
};

// The volume the job formats.
struct CTarvoDlg::JobVolume {
    char letter = 0;
    std::uint32_t partitionNumber = 0; // 1 to 4
    std::int64_t startingOffset = 0;   // bytes from the start of the disk
};
