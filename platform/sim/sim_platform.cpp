// The simulated machine as a platform: storage, pass-through, device events
// and the system over the machine; the USB topology, device tree and
// registry from the USB model; scripted message boxes.

#include "platform/sim/sim_platform.h"

#include "platform/sim/bridge.h"
#include "platform/sim/machine_impl.h"
#include "platform/sim/scsi_block.h"
#include "platform/sim/sim_views.h"
#include "platform/sim/usb_model.h"

#include <cerrno>
#include <mutex>

namespace sim {
namespace {

// Forwards handle operations to the machine and adds one answer of its own, GetDeviceUse, pieced
// together from the handle's target and the volume's state. The machine is held by reference and
// must outlive the view.
class SimStorage final : public platform::Storage {
public:
    explicit SimStorage(MachineImpl& machine) : m_(machine) {}
    platform::Handle Open(std::string_view path, const platform::OpenOptions& options) override {
        return m_.Open(path, options);
    }
    void Close(platform::Handle handle) override { m_.Close(handle); }
    std::optional<std::size_t> ReadAt(platform::Handle handle, std::uint64_t offset,
                                      std::span<std::uint8_t> buffer) override {
        return m_.ReadAt(handle, offset, buffer);
    }
    std::optional<std::size_t> WriteAt(platform::Handle handle, std::uint64_t offset,
                                       std::span<const std::uint8_t> data) override {
        return m_.WriteAt(handle, offset, data);
    }
    bool Flush(platform::Handle handle) override { return m_.Flush(handle); }
    std::optional<platform::DiskGeometry> GetGeometry(platform::Handle handle) override {
        return m_.GetGeometry(handle);
    }
    std::optional<platform::PartitionInfo> GetPartitionInfo(platform::Handle handle) override {
        return m_.GetPartitionInfo(handle);
    }
    bool SetDriveLayout(platform::Handle handle, const platform::DriveLayout& layout) override {
        return m_.SetDriveLayout(handle, layout);
    }
    bool UpdateProperties(platform::Handle handle) override { return m_.UpdateProperties(handle); }
    std::optional<int> GetDeviceNumber(platform::Handle handle) override {
        return m_.GetDeviceNumber(handle);
    }
    std::optional<std::vector<platform::DiskExtent>>
    GetVolumeDiskExtents(platform::Handle handle) override {
        return m_.GetVolumeDiskExtents(handle);
    }
    bool Verify(platform::Handle handle, std::uint64_t offset, std::uint64_t length) override {
        return m_.Verify(handle, offset, length);
    }
    bool LockVolume(platform::Handle handle) override { return m_.LockVolume(handle); }
    bool UnlockVolume(platform::Handle handle) override { return m_.UnlockVolume(handle); }
    bool DismountVolume(platform::Handle handle) override { return m_.DismountVolume(handle); }
    bool SetPartitionType(platform::Handle handle, std::uint8_t type) override {
        return m_.SetPartitionType(handle, type);
    }
    // A disk's node is its image file; a volume's is the image and its
    // partition number. The machine has no mounts of its own (a lettered
    // volume is what the system mounts on access); other programs that hold
    // a volume open are its holders.
    std::optional<platform::DeviceUse> GetDeviceUse(platform::Handle handle) override {
        const auto target = m_.Resolve(handle);
        if (!target || target->disk == nullptr ||
            (target->kind != Machine::HandleTarget::Kind::Disk &&
             target->kind != Machine::HandleTarget::Kind::Volume)) {
            platform::SetLastError(EBADF);
            return std::nullopt;
        }
        platform::DeviceUse use;
        use.node = target->disk->imagePath().string();
        if (target->kind == Machine::HandleTarget::Kind::Volume) {
            // The volume is looked up by letter because the partition number and holder count used
            // below come from its state, not from the handle's target. A letter without a volume
            // ends as ENOENT.
            const auto volume = m_.VolumeByLetter(target->letter);
            if (!volume) {
                platform::SetLastError(ENOENT);
                return std::nullopt;
            }
            // For partition 2 the node is the image path followed by " partition 2"; two holders
            // of F: are reported as "2 other programs holding F: open".
            use.node += " partition " + std::to_string(volume->partitionNumber);
            if (volume->holders > 0) {
                use.holders.push_back(std::to_string(volume->holders) + " other program" +
                                      (volume->holders == 1 ? "" : "s") + " holding " +
                                      std::string(1, target->letter) + ": open");
            }
        }
        return use;
    }
    platform::DriveType GetDriveType(std::string_view rootPath) override {
        return m_.GetDriveType(rootPath);
    }
    std::optional<platform::DiskInstance> GetDiskInstance(platform::Handle handle) override {
        return m_.GetDiskInstance(handle);
    }

private:
    MachineImpl& m_;
};

// Fixed-format sense data: key, additional sense code and qualifier.
std::vector<std::uint8_t> Sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq,
                                std::size_t wanted) {
    std::vector<std::uint8_t> sense(18, 0);
    sense[0] = 0x70;
    sense[2] = key;
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
    // Only shortened, never padded: 8 wanted bytes keep the key but lose the code and qualifier,
    // 32 wanted bytes still give 18.
    sense.resize(std::min<std::size_t>(wanted, sense.size()));
    return sense;
}

// Opcodes passed to the bridge emulation when the disk sits behind a USB bridge. None of them is a
// block command, so the order of the two tests in Scsi does not matter.
bool IsBridgeCommand(std::uint8_t opcode) {
    return opcode == 0x12 || opcode == 0xFE || opcode == 0x85 || opcode == 0xA1 || opcode == 0xDF;
}

// Raw commands to a disk. In Scsi, a request that fails before the device answers sets error.code,
// while a device that answers, even with a refusal, sets completed and a SCSI status.
class SimPassThrough final : public platform::PassThrough {
public:
    SimPassThrough(MachineImpl& machine, BridgeEmulator& bridge) : m_(machine), bridge_(bridge) {}

    // Works down a fixed order: handle, request shape, write fence, scripted fault, then the
    // emulation that owns the opcode. Each check returns on its own, so a request turned away
    // early takes no fault and moves no data.
    platform::ScsiResult Scsi(platform::Handle handle,
                              const platform::ScsiRequest& request) override {
        platform::ScsiResult result;
        const auto target = m_.Resolve(handle);
        if (!target) {
            result.error.code = ENODEV;
            return result;
        }
        // The 6-byte minimum also guarantees that cdb[0] exists when the opcode is read below.
        if (target->disk == nullptr || request.cdb.size() < 6 || request.cdb.size() > 16 ||
            request.senseLength > 32 ||
            (request.direction == platform::DataDirection::None && !request.data.empty())) {
            result.error.code = EINVAL;
            return result;
        }
        // Data going out is held to the write fence by disk instance, ahead of the emulations that
        // could change the image.
        if (request.direction == platform::DataDirection::Out &&
            !platform::WriteFenceAdmits(target->diskInstance)) {
            result.error.code = platform::kErrorOutsideWriteFence;
            return result;
        }
        Disk& disk = *target->disk;
        // This fault meets any opcode, before BlockCommand looks up its own faults for the same
        // disk.
        if (auto fault = m_.TakeFault("disk:" + disk.id(), "passThrough")) {
            if (fault->kind == "vanish") {
                // A USB disk goes away with the device that carries it, so that device's id is
                // unplugged; a disk without one goes by its own id.
                const UsbDeviceDesc* device = UsbDeviceOfDisk(m_.bench(), disk.id());
                m_.Unplug(device != nullptr ? device->id : disk.id());
                result.error.code = ENODEV;
                return result;
            }
            if (fault->kind == "scsiStatus") {
                result.completed = true;
                result.scsiStatus = fault->scsiStatus;
                result.sense = Sense(0x04, 0x44, 0x00, request.senseLength); // hardware error
                return result;
            }
            result.error.code = fault->kind == "timeout" ? ETIMEDOUT : EIO;
            return result;
        }
        const std::uint8_t opcode = request.cdb[0];
        if (IsBlockCommand(opcode)) {
            return BlockCommand(m_, disk, request);
        }
        if (IsBridgeCommand(opcode)) {
            // Without a bridge the command falls through to the refusal below, just like an opcode
            // that neither emulation handles.
            const UsbDeviceDesc* device = UsbDeviceOfDisk(m_.bench(), disk.id());
            if (device != nullptr && device->bridge) {
                return bridge_.Scsi(*device, disk, request);
            }
        }
        result.completed = true;
        result.scsiStatus = 2; // CHECK CONDITION: ILLEGAL REQUEST, invalid command operation code
        result.sense = Sense(0x05, 0x20, 0x00, request.senseLength);
        return result;
    }

    // Takes the write decision from the ATA flags, not from a transfer direction as Scsi does,
    // then hands the disk and the request to the bridge emulation.
    platform::AtaResult Ata(platform::Handle handle, const platform::AtaRequest& request) override {
        platform::AtaResult result;
        const auto target = m_.Resolve(handle);
        if (!target) {
            result.error.code = ENODEV;
            return result;
        }
        if (target->disk == nullptr || !target->disk->desc().sataService) {
            result.error.code = EINVAL; // only disks on an ATA/SATA controller take it
            return result;
        }
        if ((request.ataFlags & platform::kAtaFlagsDataOut) != 0 &&
            !platform::WriteFenceAdmits(target->diskInstance)) {
            result.error.code = platform::kErrorOutsideWriteFence;
            return result;
        }
        return bridge_.Ata(*target->disk, request);
    }

private:
    MachineImpl& m_;
    BridgeEmulator& bridge_;
};

// Translates the machine's arrival flag for the platform's listener: true becomes Arrival, false
// becomes RemoveComplete.
class SimDeviceEvents final : public platform::DeviceEvents {
public:
    explicit SimDeviceEvents(MachineImpl& machine) : m_(machine) {}
    // Without this the machine would keep calling a listener whose owner may be gone.
    ~SimDeviceEvents() override { m_.SetDeviceEventListener({}); }
    void SetListener(Listener listener) override {
        // Wrapped in the lambda below, an empty listener would look set to the machine and have
        // nothing to call, so clearing is passed on as clearing.
        if (!listener) {
            m_.SetDeviceEventListener({});
            return;
        }
        m_.SetDeviceEventListener([listener = std::move(listener)](bool arrival) {
            listener(arrival ? platform::DeviceChange::Arrival
                             : platform::DeviceChange::RemoveComplete);
        });
    }

private:
    MachineImpl& m_;
};

// Owns the machine and the views on it. Creation order matters: the pass-through view is given a
// reference to the bridge, so the bridge must exist first; teardown runs the other way.
class SimPlatformImpl final : public SimPlatform {
public:
    explicit SimPlatformImpl(std::unique_ptr<MachineImpl> machine) : machine_(std::move(machine)) {
        usb_ = UsbModel::Create(*machine_);
        bridge_ = BridgeEmulator::Create(*machine_);
        storage_ = CreateSimStorage(*machine_);
        passThrough_ = CreateSimPassThrough(*machine_, *bridge_);
        system_ = CreateSimSystem(*machine_);
        events_ = CreateSimDeviceEvents(*machine_);
    }
    ~SimPlatformImpl() override {
        // The views go before the machine they look at.
        events_.reset();
        system_.reset();
        // Goes before bridge_, to which it holds a reference.
        passThrough_.reset();
        storage_.reset();
        bridge_.reset();
        // Cleared while usb_ still exists, so the machine keeps no resolver once the USB model is
        // gone.
        machine_->SetUsbNameResolver({});
        usb_.reset();
    }

    platform::Storage& storage() override { return *storage_; }
    platform::PassThrough& passThrough() override { return *passThrough_; }
    // One USB model serves as device tree, USB host and registry, so these three accessors return
    // the same object.
    platform::DeviceTree& deviceTree() override { return *usb_; }
    platform::UsbHost& usbHost() override { return *usb_; }
    platform::Registry& registry() override { return *usb_; }
    platform::System& system() override { return *system_; }
    platform::DeviceEvents& deviceEvents() override { return *events_; }
    Machine& machine() override { return *machine_; }

private:
    // Declared first so that it is destroyed last; this also holds when the constructor throws
    // halfway and the destructor body does not run.
    std::unique_ptr<MachineImpl> machine_;
    std::unique_ptr<UsbModel> usb_;
    std::unique_ptr<BridgeEmulator> bridge_;
    std::unique_ptr<platform::Storage> storage_;
    std::unique_ptr<platform::PassThrough> passThrough_;
    std::unique_ptr<platform::System> system_;
    std::unique_ptr<platform::DeviceEvents> events_;
};

} // namespace

std::unique_ptr<platform::Storage> CreateSimStorage(MachineImpl& machine) {
    return std::make_unique<SimStorage>(machine);
}

std::unique_ptr<platform::PassThrough> CreateSimPassThrough(MachineImpl& machine,
                                                            BridgeEmulator& bridge) {
    return std::make_unique<SimPassThrough>(machine, bridge);
}

std::unique_ptr<platform::DeviceEvents> CreateSimDeviceEvents(MachineImpl& machine) {
    return std::make_unique<SimDeviceEvents>(machine);
}

std::shared_ptr<SimPlatform> SimPlatform::Create(const Bench& bench, const MachineOptions& options,
                                                 std::string* error) {
    auto machine = MachineImpl::Build(bench, options, error);
    // The check has to come before construction, because the SimPlatformImpl constructor
    // dereferences the machine at once.
    if (!machine) {
        return nullptr;
    }
    return std::make_shared<SimPlatformImpl>(std::move(machine));
}

void ScriptedBoxes::QueueAnswer(platform::BoxAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
}

// Records the text, takes the next answer and fits it to the buttons. With No and Yes queued, a
// Yes/No box returns No, an OK/Cancel box then returns Ok, and a third box finds the queue empty
// and gets the default.
platform::BoxAnswer ScriptedBoxes::Show(std::string_view text, std::string_view caption,
                                        platform::BoxButtons buttons) {
    (void)caption;
    std::lock_guard lock(mutex_);
    texts_.emplace_back(text);
    const bool yesNo = buttons == platform::BoxButtons::YesNo;
    platform::BoxAnswer answer = yesNo ? platform::BoxAnswer::Yes : platform::BoxAnswer::Ok;
    // An answer is used up even by a box with OK alone, so a script must count that box too.
    if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
    }
    // The queued answer names the choice; it is given in the box's own words
    // (OK/Yes agree, Cancel/No refuse; a box with OK alone can only be OK'd).
    const bool agree = answer == platform::BoxAnswer::Ok || answer == platform::BoxAnswer::Yes;
    switch (buttons) {
    case platform::BoxButtons::Ok:
        return platform::BoxAnswer::Ok;
    case platform::BoxButtons::OkCancel:
        return agree ? platform::BoxAnswer::Ok : platform::BoxAnswer::Cancel;
    case platform::BoxButtons::YesNo:
        return agree ? platform::BoxAnswer::Yes : platform::BoxAnswer::No;
    }
    // Reached only by a buttons value outside the three cases; the answer is then returned
    // untranslated.
    return answer;
}

// Returns a copy made under the lock, so the caller can read it while Show goes on adding texts.
std::vector<std::string> ScriptedBoxes::Texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

} // namespace sim
