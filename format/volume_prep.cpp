/*
 * Finds the drive letters of a physical disk, loosens other programs' hold on a volume, and
 * formats one letter as FAT32 or through the system's format library. Formatting releases the
 * volume first, records the chosen kind in the drive context, then hands over to the matching run.
 * The volume lock covers each release only and is free again before a run starts.
 */
#include "format/volume_prep.h"

#include "drive/drive_context.h"
#include "drive/drive_io.h"
#include "format/format_runs.h"
#include "format/format_stop.h"
#include "platform/platform.h"
#include "platform/process_locks.h"

#include <cstdio>
#include <mutex>

int find_disk_volume_letters(int diskNumber, char letters[kMaxVolumeLetters]) {
    int count = 0;
    // The count is tested before each store, so an eleventh match cannot overrun the array. With
    // matches on E and G, the array starts 'E', 'G' and 2 is returned; later entries stay
    // untouched and no terminator is added.
    for (char letter = 'C'; letter <= 'Z' && count < kMaxVolumeLetters; ++letter) {
        if (GetDiskNumberOfVolume(letter) == diskNumber) {
            letters[count++] = letter;
        }
    }
    return count;
}

namespace {

// Closes a volume handle on every way out.
class VolumeHandle {
public:
    explicit VolumeHandle(platform::Handle handle) : handle_(handle) {}
    ~VolumeHandle() { platform::Current().storage().Close(handle_); }
    VolumeHandle(const VolumeHandle&) = delete;
    VolumeHandle& operator=(const VolumeHandle&) = delete;
    platform::Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != platform::kNullHandle; }

private:
    platform::Handle handle_;
};

} // namespace

void release_volume(char letter, bool force) {
    std::lock_guard lock(g_volumeLock);
    char path[16];
    std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
    auto& storage = platform::Current().storage();

    platform::OpenOptions exclusive;
    exclusive.shareRead = false;
    exclusive.shareWrite = false;
    exclusive.noBuffering = true;
    // The handle lives until the end of this if statement, so a dismount happens while the volume
    // is still open.
    if (VolumeHandle volume{storage.Open(path, exclusive)}) {
        // Nobody else has it open: leave it mounted unless asked to force.
        if (force) {
            storage.DismountVolume(volume.get());
        }
        return;
    }
    // Others hold it open: take the file system away from under them.
    platform::OpenOptions sharedWrite;
    sharedWrite.shareRead = false;
    sharedWrite.shareWrite = true;
    sharedWrite.noBuffering = true;
    if (VolumeHandle volume{storage.Open(path, sharedWrite)}) {
        storage.DismountVolume(volume.get());
    }
}

bool format_drive_letter(char letter, DriveContext& context, bool quick, int formatKind) {
    release_volume(letter, false);
    char rootPath[8];
    std::snprintf(rootPath, sizeof rootPath, "%c:\\", letter);
    if (formatKind == kFormatKindFat32) {
        context.formatKind = kFormatKindFat32;
        // Any nonzero result leads here, including a volume that was written but not recognised;
        // the second run starts over from zero progress.
        if (run_fat32_format(rootPath, quick) != 0) {
            // A run the user stopped is not tried again.
            if (FormatStopRequested()) {
                return false;
            }
            release_volume(letter, true);
            if (run_fat32_format(rootPath, quick) != 0) {
                return false;
            }
        }
        return true;
    }
    if (formatKind == kFormatKindSystem) {
        context.formatKind = kFormatKindSystem;
        // Success is nonzero here, the reverse of the FAT32 run, where it is 0.
        return run_system_format(letter, quick) != 0;
    }
    // An unknown kind fails with the context unchanged, though the volume has already been
    // released.
    return false;
}
