#pragma once
// Volume preparation: the volumes of a physical disk by drive letter,
// releasing a volume from the programs that hold it, and formatting one
// drive letter with the chosen file system (FAT32 retried once).

class DriveContext;

inline constexpr int kMaxVolumeLetters = 10;
inline constexpr int kFormatKindFat32 = 1;
inline constexpr int kFormatKindSystem = 2;

// Letters C..Z whose volume lies on the disk, ascending, at most ten.
// Returns how many were stored.
int find_disk_volume_letters(int diskNumber, char letters[kMaxVolumeLetters]);

// Takes the volume away from other programs: dismounted when others hold it
// open, or when `force` is set. Never fails visibly; the caller goes on.
void release_volume(char letter, bool force);

// Formats one drive letter: kind 1 runs the FAT32 format (retried once after
// a forced release, unless a stop was requested), kind 2 the system format
// (NTFS). True on success.
bool format_drive_letter(char letter, DriveContext& context, bool quick, int formatKind);
