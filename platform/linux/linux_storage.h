#pragma once
// Storage on Linux block devices. Paths: "\\.\PHYSICALDRIVE<n>" and the disk
// interface paths open the whole disk (/dev/sdX), "\\.\E:" / "\\?\E:" the
// lettered partition; "\\.\HCD<n>", controller interface paths and hub names
// give handles for the USB host calls. docs/platform-linux.md maps every
// operation.

#include "platform/linux/backend.h"
#include "platform/storage.h"

namespace linuxbackend {

class LinuxStorage final : public platform::Storage {
public:
    explicit LinuxStorage(Backend& backend) : backend_(backend) {}

    platform::Handle Open(std::string_view path, const platform::OpenOptions& options) override;
    void Close(platform::Handle handle) override;
    std::optional<std::size_t> ReadAt(platform::Handle handle, std::uint64_t offset,
                                      std::span<std::uint8_t> buffer) override;
    std::optional<std::size_t> WriteAt(platform::Handle handle, std::uint64_t offset,
                                       std::span<const std::uint8_t> data) override;
    bool Flush(platform::Handle handle) override;
    std::optional<platform::DiskGeometry> GetGeometry(platform::Handle handle) override;
    std::optional<platform::PartitionInfo> GetPartitionInfo(platform::Handle handle) override;
    bool SetDriveLayout(platform::Handle handle, const platform::DriveLayout& layout) override;
    bool UpdateProperties(platform::Handle handle) override;
    std::optional<int> GetDeviceNumber(platform::Handle handle) override;
    std::optional<std::vector<platform::DiskExtent>>
    GetVolumeDiskExtents(platform::Handle handle) override;
    bool Verify(platform::Handle handle, std::uint64_t offset, std::uint64_t length) override;
    bool LockVolume(platform::Handle handle) override;
    bool UnlockVolume(platform::Handle handle) override;
    bool DismountVolume(platform::Handle handle) override;
    bool SetPartitionType(platform::Handle handle, std::uint8_t type) override;
    platform::DriveType GetDriveType(std::string_view rootPath) override;
    std::optional<platform::DiskInstance> GetDiskInstance(platform::Handle handle) override;
    std::optional<platform::DeviceUse> GetDeviceUse(platform::Handle handle) override;

private:
    std::shared_ptr<OpenObject> Disk(platform::Handle handle); // disk or volume, else EBADF
    platform::Handle OpenBlock(const DiskEntry& disk, const PartitionEntry* partition, char letter,
                               const platform::OpenOptions& options);

    Backend& backend_;
};

// Descriptors of an open disk or volume, opened on first use.
int WholeDiskFd(Backend& backend, OpenObject& object);  // buffered, the whole disk
int DirectDiskFd(Backend& backend, OpenObject& object); // O_DIRECT, the whole disk
// The handle's sysfs numbers: read once, again after a change to the block
// devices (Backend::BlockChanges).
BlockFacts FactsOf(const Backend& backend, OpenObject& object);
// Byte range of the volume within its disk (the whole disk for disk handles).
std::uint64_t VolumeStart(const Backend& backend, OpenObject& object);
std::uint64_t VolumeLength(const Backend& backend, OpenObject& object);

// The disk instance (platform/storage.h) of an open disk or volume, and of
// the disk `disk` names as seen through a descriptor of it (0 when the
// descriptor is of another disk than the entry's). The kernel's diskseq
// where it has one; a number made from the disk's key otherwise.
platform::DiskInstance InstanceOf(const OpenObject& object);
platform::DiskInstance InstanceOfDevice(const DiskEntry& disk, int fd);
// False (LastError kErrorOutsideWriteFence) when the write fence keeps
// writes off the object's disk.
bool FenceAdmits(const OpenObject& object);

// Mount points (in this process's namespace) of a block device, deepest first.
std::vector<std::string> MountPointsOf(const std::string& devicePath, std::uint32_t major,
                                       std::uint32_t minor);
// Processes other than this one with a descriptor open on the block device
// major:minor, as "process PID (NAME)"; read from /proc (root sees them all).
std::vector<std::string> ProcessesHolding(std::uint32_t major, std::uint32_t minor);
// Parses "\\.\E:", "\\?\E:" (volume) and "E:\", "E:" (root) forms; 0 when not one.
char VolumeLetterOf(std::string_view path);
char RootLetterOf(std::string_view rootPath);

} // namespace linuxbackend
