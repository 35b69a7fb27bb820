#pragma once
// The simulated machine's state behind machine.h, and the storage operations
// that the platform views (sim_platform.cpp, sim_system.cpp) carry out on it.
// Everything here runs under the machine's mutex except the data transfers
// on the images and the callbacks (listeners, the USB name resolver), which
// run with the mutex released.

#include "platform/sim/image_disk.h"
#include "platform/sim/machine.h"
#include "platform/sim/partition_table.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class MachineImpl final : public Machine {
public:
    static std::unique_ptr<MachineImpl> Build(const Bench& bench, const MachineOptions& options,
                                              std::string* error);
    ~MachineImpl() override;

    // Machine
    const Bench& bench() const override { return bench_; }
    const MachineOptions& options() const override { return options_; }
    Disk* FindDisk(const std::string& id) override;
    Disk* DiskByNumber(int physicalNumber) override;
    std::vector<Disk*> PresentDisks() override;
    std::vector<VolumeState> Volumes() override;
    std::optional<VolumeState> VolumeByLetter(char letter) override;
    std::optional<HandleTarget> Resolve(platform::Handle handle) override;
    void SetUsbNameResolver(UsbNameResolver resolver) override;
    std::optional<FaultDesc> TakeFault(const std::string& target, const std::string& operation,
                                       std::optional<std::uint64_t> lba = {},
                                       std::uint64_t blocks = 1) override;
    void AddFault(const FaultDesc& fault) override;
    std::optional<FaultDesc> TakeTransferFault(Disk& disk, const std::string& operation,
                                               std::uint64_t lba, std::uint64_t blocks) override;
    bool Plug(const std::string& id) override;
    bool Unplug(const std::string& id) override;
    bool IsPresent(const std::string& usbDeviceOrDiskId) override;
    void SetChangeListener(std::function<void(bool arrival)> listener) override;
    void SetHolders(char letter, int holders) override;
    void RescanDisk(const std::string& diskId) override;
    void Sleep(std::uint32_t milliseconds) override;

    // A second listener for the platform's device events (the change
    // listener above stays free for the other parts of the machine).
    void SetDeviceEventListener(std::function<void(bool arrival)> listener);

    // Storage. Each sets platform::SetLastError on failure.
    platform::Handle Open(std::string_view path, const platform::OpenOptions& options);
    void Close(platform::Handle handle);
    std::optional<std::size_t> ReadAt(platform::Handle handle, std::uint64_t offset,
                                      std::span<std::uint8_t> buffer);
    std::optional<std::size_t> WriteAt(platform::Handle handle, std::uint64_t offset,
                                       std::span<const std::uint8_t> data);
    bool Flush(platform::Handle handle);
    std::optional<platform::DiskGeometry> GetGeometry(platform::Handle handle);
    std::optional<platform::PartitionInfo> GetPartitionInfo(platform::Handle handle);
    bool SetDriveLayout(platform::Handle handle, const platform::DriveLayout& layout);
    bool UpdateProperties(platform::Handle handle);
    std::optional<int> GetDeviceNumber(platform::Handle handle);
    std::optional<std::vector<platform::DiskExtent>> GetVolumeDiskExtents(platform::Handle handle);
    bool Verify(platform::Handle handle, std::uint64_t offset, std::uint64_t length);
    bool LockVolume(platform::Handle handle);
    bool UnlockVolume(platform::Handle handle);
    bool DismountVolume(platform::Handle handle);
    bool SetPartitionType(platform::Handle handle, std::uint8_t type);
    platform::DriveType GetDriveType(std::string_view rootPath);
    std::optional<platform::DiskInstance> GetDiskInstance(platform::Handle handle);

    // For the system view: where the bytes of a lettered volume lie.
    struct VolumeBytes {
        ImageDisk* disk = nullptr;
        std::uint64_t offset = 0; // bytes from the start of the disk
        std::uint64_t length = 0;
        std::string diskId;
        std::uint64_t startSector = 0;
        platform::DiskInstance diskInstance = 0;
    };
    // nullopt (with LastError) when the letter names no present volume or the
    // volume is locked.
    std::optional<VolumeBytes> VolumeBytesOf(char letter);
    void SetMounted(char letter, bool mounted);
    // Labels kept by the machine where no tool could write them, valid while
    // the file system with that serial stays on the volume.
    void KeepLabel(const std::string& diskId, std::uint64_t startSector, std::uint32_t serial,
                   const std::string& label);
    std::optional<std::string> KeptLabel(const std::string& diskId, std::uint64_t startSector,
                                         std::uint32_t serial);

private:
    struct VolumeRecord {
        std::uint64_t key = 0; // one per volume instance; handles refer to it
        VolumeState state;
        platform::PartitionStyle style = platform::PartitionStyle::Mbr;
        bool boot = false;
        bool letterPending = false;
        std::chrono::steady_clock::time_point letterDue;
        std::optional<ExtentDesc> alsoOn;
    };
    struct DiskRecord {
        std::unique_ptr<ImageDisk> image;
        PartitionTable table;
        bool raw = false;                    // bench style "raw": the whole disk is one volume
        std::uint64_t generation = 0;        // counts removals; handles of an earlier one stay dead
        platform::DiskInstance instance = 0; // given anew at every attachment
    };
    struct HandleRecord {
        HandleTarget::Kind kind = HandleTarget::Kind::Disk;
        ImageDisk* disk = nullptr;
        std::uint64_t diskGeneration = 0;
        std::uint64_t volumeKey = 0;
        platform::OpenOptions options;
        bool valid = true;
        std::string usbName;
    };
    struct FaultState {
        FaultDesc desc;
        int seen = 0;
        int fired = 0;
    };
    struct Held {
        std::string label;
        std::uint32_t serial = 0;
    };
    using Notifications = std::vector<bool>; // arrival flags to send after unlocking

    MachineImpl(const Bench& bench, const MachineOptions& options);

    // All below run with mutex_ held.
    DiskRecord* DiskRecordById(const std::string& id);
    // Whether a handle's disk is still the one it opened (present, not
    // removed and plugged again since).
    bool SameDiskAsOpened(const HandleRecord& record);
    // The instance of a handle's disk; 0 once it is gone.
    platform::DiskInstance InstanceOf(const HandleRecord& record);
    // False (LastError set) when the write fence keeps writes off the
    // handle's disk.
    bool FenceAdmits(const HandleRecord& record);
    // The state of a volume as handed out, with its disk's instance.
    VolumeState StateOf(const VolumeRecord& volume);
    bool ComputeDiskPresent(const DiskDesc& desc) const;
    bool DevicePresentLocked(const std::string& deviceId) const;
    void PromoteDueLetters();
    char LowestFreeLetter() const;
    bool LetterInUse(char letter) const;
    void AddVolumes(DiskRecord& disk, const PartitionTable& table, bool immediate);
    void RemoveVolume(std::size_t index);
    void RescanLocked(DiskRecord& disk);
    void ApplyPresence(Notifications& notes);
    VolumeRecord* VolumeByKey(std::uint64_t key);
    VolumeRecord* VolumeByLetterLocked(char letter);
    void InvalidateVolumeHandles(std::uint64_t key, platform::Handle except);
    bool SharingAllows(const HandleRecord& candidate);
    std::optional<FaultDesc> TakeFaultLocked(const std::string& target,
                                             const std::string& operation,
                                             std::optional<std::uint64_t> lba,
                                             std::uint64_t blocks);
    // The record of a usable disk or volume handle, or nullptr with LastError.
    HandleRecord* UsableHandle(platform::Handle handle);
    // What an operation needs of its handle.
    struct HandleNeeds {
        std::optional<HandleTarget::Kind> kind; // a disk or a volume handle
        bool write = false;                     // opened for writing
        bool fenced = false;                    // inside the write fence
    };
    // The record of a usable handle that has what `needs` asks (the mutex
    // held); nullptr with LastError otherwise: EINVAL for another kind,
    // EACCES without write access, the fence's error outside it.
    HandleRecord* HandleFor(platform::Handle handle, const HandleNeeds& needs);
    std::chrono::steady_clock::duration LetterDelay() const;
    void Notify(const Notifications& notes);
    // Applies a fault's effect on a storage operation: false (with LastError)
    // when the operation must fail; vanish unplugs the disk.
    bool FaultAllows(const std::optional<FaultDesc>& fault, ImageDisk* disk, Notifications& notes);
    std::optional<FaultDesc> VolumeOrDiskFault(const VolumeRecord* volume, ImageDisk* disk,
                                               const std::string& operation,
                                               std::optional<std::uint64_t> diskLba,
                                               std::uint64_t blocks);
    // Where a positioned read or write of `size` bytes at `offset` of a
    // handle's disk or volume goes (the mutex held): the disk, the byte the
    // handle's offset 0 is on it, the bytes that fit and the fault that
    // applies. nullopt (with LastError) when the handle may not do it.
    struct Transfer {
        ImageDisk* disk = nullptr;
        std::uint64_t base = 0;
        std::size_t count = 0;
        std::optional<FaultDesc> fault;
    };
    std::optional<Transfer> ResolveTransfer(platform::Handle handle, std::uint64_t offset,
                                            std::size_t size, bool write);

    Bench bench_;
    MachineOptions options_;
    mutable std::mutex mutex_;
    std::vector<DiskRecord> disks_; // in physical-drive order
    std::vector<VolumeRecord> volumes_;
    std::map<std::pair<std::string, std::uint64_t>, char> rememberedLetters_;
    std::map<platform::Handle, HandleRecord> handles_;
    platform::Handle nextHandle_ = 0x1000;
    std::uint64_t nextVolumeKey_ = 1;
    platform::DiskInstance nextInstance_ = 1;
    std::vector<FaultState> faults_;
    std::map<std::string, bool> unplugged_;           // device or disk ids taken out
    std::set<std::string> deviceIds_;                 // every USB device of the bench
    std::map<std::string, std::string> parentDevice_; // USB device id → its hub's device id
    std::map<std::pair<std::string, std::uint64_t>, Held> keptLabels_;
    UsbNameResolver resolver_;
    std::function<void(bool)> changeListener_;
    std::function<void(bool)> deviceEventListener_;
};

// Physical drive numbers, drive letters and paths.
std::optional<int> ParsePhysicalDrivePath(std::string_view path);
std::optional<char> ParseVolumePath(std::string_view path);

} // namespace sim
