#pragma once
// The FAT32 volume writer: puts a new, empty FAT32 file system on the volume
// behind a drive letter, sector by sector through SCSI block commands to
// absolute sector numbers, without the system's own format code.

inline constexpr const char* kFat32TooSmallMessage =
    "The disk is too small to format fat32, the cluster number should be mini 64K\n";
inline constexpr const char* kFat32TooBigMessage =
    "The disk is too big to format fat32, max disk capacity is 2T\n";
inline constexpr const char* kFat32ZeroSectorSizeMessage = "qTotalSectors";

// True when the volume now holds the new file system under partition type
// 0x0C and has been dismounted and unlocked. Raises g_nFat32Progress (8 once
// the volume is open, up to 93 during verification, 93 at the end of any run
// that got past the size checks). quick skips the verification pass.
//
// A full format publishes what its verification could not read
// (LastFormatBadRanges, bad_ranges.h) and marks the clusters over it bad; an
// unreadable range in the reserved area, the FATs or cluster 2 fails the run.
// A stop request (format_stop.h) fails the run at the next boundary. A run
// that fails (or stops) once the clearing has begun leaves the volume with no
// file system anyone recognises (its boot areas cleared), unless a stop came
// after the new file system was complete. The boot sector is the last sector
// written, so a run cut off where nothing can be cleared (an unplug, SIGKILL)
// leaves no recognisable file system either.
bool format_volume_fat32(char driveLetter, bool quick);
