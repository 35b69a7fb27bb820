#pragma once
// Storage: disks and volumes by path.
//
// Paths are the system's own device names, the same on every backend:
//   "\\.\PHYSICALDRIVE<n>"          a whole disk by physical drive number
//   "\\.\C:" or "\\?\C:"             a volume by drive letter (C..Z)
//   "\\?\usbstor#disk&ven_…#{…}"    a disk by its disk-interface path
//   "\\.\HCD<n>", hub names           USB controllers and hubs (see usb_host.h)
//
// Every operation may block on device I/O and may be called from any thread;
// one handle is used by one thread at a time. Failures return false, 0 or
// std::nullopt and set the calling thread's LastError().

#include "platform/types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct OpenOptions {
    bool read = true;
    bool write = true;
    bool shareRead = true;  // others may read while we hold it
    bool shareWrite = true; // others may write while we hold it
    bool noBuffering = false;
};

enum class MediaType : std::uint32_t { Unknown = 0, Removable = 11, Fixed = 12 };

struct DiskGeometry {
    std::int64_t cylinders = 0;
    MediaType mediaType = MediaType::Unknown;
    std::uint32_t tracksPerCylinder = 0;
    std::uint32_t sectorsPerTrack = 0;
    std::uint32_t bytesPerSector = 0;
    std::int64_t diskSizeBytes = 0; // the size the driver reports, independent of CHS
};

enum class PartitionStyle : int { Mbr = 0, Gpt = 1, Raw = 2 };

// What the system reports for the partition under a volume handle (or for the
// whole disk under a disk handle: number 0, offset 0, the disk's length).
struct PartitionInfo {
    PartitionStyle style = PartitionStyle::Mbr;
    std::int64_t startingOffset = 0; // bytes from the start of the disk
    std::int64_t length = 0;         // bytes
    std::uint32_t number = 0;        // 1-based partition number; 0 for a whole disk
    std::uint8_t type = 0;           // MBR type byte (0 for GPT and raw)
    std::uint32_t hiddenSectors = 0; // sectors in front of the partition
    bool bootIndicator = false;
};

// One entry of a drive layout handed to SetDriveLayout. Entries with
// rewrite set and length 0 clear their slot.
struct LayoutEntry {
    std::int64_t startingOffset = 0;
    std::int64_t length = 0;
    std::uint32_t hiddenSectors = 0;
    std::uint32_t number = 0;
    std::uint8_t type = 0;
    bool bootIndicator = false;
    bool recognized = false;
    bool rewrite = false;
};

// An MBR drive layout: disk signature and the four primary entries.
struct DriveLayout {
    std::uint32_t signature = 0;
    LayoutEntry entries[4];
};

struct DiskExtent {
    int diskNumber = -1;
    std::int64_t startingOffset = 0;
    std::int64_t length = 0;
};

// An attached disk as GetDiskInstance names it: opaque and never 0.
using DiskInstance = std::uint64_t;

// LastError of an operation the write fence refused (EXDEV's number).
inline constexpr std::uint32_t kErrorOutsideWriteFence = 18;

enum class DriveType : int {
    Unknown = 0,
    NoRootDir = 1,
    Removable = 2,
    Fixed = 3,
    Remote = 4,
    CdRom = 5,
    RamDisk = 6
};

// Who uses a disk or volume besides this program: its device node, where its
// file system is mounted and what else holds it open. A command line that
// must not take a volume away from its users asks it before writing.
struct DeviceUse {
    std::string node;                     // "/dev/sdb1"; the image file on the simulated machine
    std::vector<std::string> mountPoints; // deepest first
    std::vector<std::string> holders;     // "process 812 (smbd)", "dm-0", ...
};

class Storage {
public:
    virtual ~Storage() = default;

    // Opens a disk, volume, controller or hub by path. Returns kNullHandle on
    // failure (no such device, sharing refused, no access).
    virtual Handle Open(std::string_view path, const OpenOptions& options) = 0;
    // Closes a handle; closing kNullHandle does nothing. Releases a volume
    // lock held through the handle.
    virtual void Close(Handle handle) = 0;

    // Positioned byte I/O. Returns the number of bytes transferred, or
    // nullopt when the transfer failed. Handles opened with noBuffering
    // require sector-aligned offsets and lengths.
    virtual std::optional<std::size_t> ReadAt(Handle handle, std::uint64_t offset,
                                              std::span<std::uint8_t> buffer) = 0;
    virtual std::optional<std::size_t> WriteAt(Handle handle, std::uint64_t offset,
                                               std::span<const std::uint8_t> data) = 0;
    virtual bool Flush(Handle handle) = 0;

    // Geometry of the disk under a disk or volume handle.
    virtual std::optional<DiskGeometry> GetGeometry(Handle handle) = 0;
    virtual std::optional<PartitionInfo> GetPartitionInfo(Handle handle) = 0;
    // Replaces the MBR partition table of the disk under a disk handle.
    virtual bool SetDriveLayout(Handle handle, const DriveLayout& layout) = 0;
    // Makes the system re-read the partition table of the disk under a disk
    // handle; volumes come and go (and get letters) as a result.
    virtual bool UpdateProperties(Handle handle) = 0;
    // Physical drive number of the disk under a disk handle.
    virtual std::optional<int> GetDeviceNumber(Handle handle) = 0;
    // Disk extents of the volume under a volume handle (one per disk region).
    virtual std::optional<std::vector<DiskExtent>> GetVolumeDiskExtents(Handle handle) = 0;
    // Reads the byte range of the volume (offset within the volume) without
    // transferring data; false when the device reports an error in it.
    virtual bool Verify(Handle handle, std::uint64_t offset, std::uint64_t length) = 0;
    // Volume locking: exclusive use until UnlockVolume or Close.
    virtual bool LockVolume(Handle handle) = 0;
    virtual bool UnlockVolume(Handle handle) = 0;
    // Takes the file system off the volume; other holders' handles become invalid.
    virtual bool DismountVolume(Handle handle) = 0;
    // Rewrites the MBR type byte of the partition under a volume handle.
    virtual bool SetPartitionType(Handle handle, std::uint8_t type) = 0;

    // Drive type of a root path "C:\" (letter, colon, backslash).
    virtual DriveType GetDriveType(std::string_view rootPath) = 0;

    // The instance of the disk under a disk or volume handle: the disk as it
    // was attached when the handle was opened. Removing a disk ends its
    // instance; a disk attached afterwards, another one or the same one
    // again, is a new instance even when it gets the same drive number,
    // letter or device name. nullopt with LastError ENODEV once the instance
    // is gone, EBADF for a handle of no disk or volume. Does not wait for the
    // device, and may be called while another thread uses the same handle.
    virtual std::optional<DiskInstance> GetDiskInstance(Handle handle) = 0;

    // The use of the disk or volume under a disk or volume handle (this
    // process's own handles are not counted). nullopt when the backend cannot
    // tell; the default for backends that have no such notion.
    virtual std::optional<DeviceUse> GetDeviceUse(Handle handle) {
        (void)handle;
        return std::nullopt;
    }
};

// The write fence: while it is set, the only disk anything writes to is the
// fenced disk instance. Every backend checks it in each operation that
// writes to a disk or takes a file system away: WriteAt, SetDriveLayout,
// SetPartitionType and DismountVolume here, pass-through requests that carry
// data to the device (passthrough.h), and FormatLibrary::FormatEx and
// System::SetVolumeLabel (system.h). Aimed at another disk, or at one whose
// instance cannot be told, they fail with LastError kErrorOutsideWriteFence
// and write nothing. Reading, opening and locking are not fenced.
//
// A format job sets it to the disk it was started on for as long as it runs,
// so that nothing it opens again by a name (a letter, a drive number, a
// device path handed to a tool) can reach a disk attached in the meantime
// under that name. Process-wide; any thread may call these.
void SetWriteFence(DiskInstance instance); // 0 lifts the fence
DiskInstance CurrentWriteFence();          // 0 when none is set
// True when no fence is set, or `target` is the fenced instance.
bool WriteFenceAdmits(std::optional<DiskInstance> target);

// Sets the fence for its lifetime and lifts it on every way out.
class ScopedWriteFence {
public:
    explicit ScopedWriteFence(DiskInstance instance) { SetWriteFence(instance); }
    ~ScopedWriteFence() { SetWriteFence(0); }
    ScopedWriteFence(const ScopedWriteFence&) = delete;
    ScopedWriteFence& operator=(const ScopedWriteFence&) = delete;
};

} // namespace platform
