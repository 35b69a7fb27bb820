/*
 * Puts a recording layer between its callers and an inner platform. Storage, pass-through and
 * system calls go through three small forwarding classes that share the owner's state: lists of
 * drive I/O, sleeps and opens, guarded by one mutex, plus atomic switches that alter some replies.
 * Selected calls also go through a gate, which can block a worker thread until the test releases
 * it. A test arms the gate or sets a switch, lets the worker run, then reads the records as
 * copies. The mutex is not held while a call waits at the gate or runs in the inner platform, so
 * the records stay readable meanwhile.
 */
#include "recording_platform.h"

#include <atomic>
#include <chrono>

namespace apptest {

// Remembers the arming thread, whose own calls then neither stop at the gate nor use up the skip
// count. Arm only while no thread is waiting in Pass: this sets released_ back to false, the flag
// such a thread waits for.
void Gate::Arm(std::string callName, int skip) {
    std::lock_guard lock(mutex_);
    armed_ = std::move(callName);
    skip_ = skip;
    armedBy_ = std::this_thread::get_id();
    held_ = false;
    released_ = false;
}

bool Gate::IsHeld() {
    std::lock_guard lock(mutex_);
    return held_;
}

// Also disarms, so a call that had not yet reached the gate will pass. held_ keeps its value until
// the next Arm, so IsHeld still answers true after the release of a held thread.
void Gate::Release() {
    std::lock_guard lock(mutex_);
    armed_.reset();
    released_ = true;
    changed_.notify_all();
}

void Gate::Pass(const std::string& callName) {
    std::unique_lock lock(mutex_);
    // Testing held_ limits each arming to one blocked thread; further matching calls go through
    // while the first one waits.
    if (!armed_ || *armed_ != callName || std::this_thread::get_id() == armedBy_ || held_) {
        return;
    }
    // With Arm("ReadAt", 2), two matching calls take skip_ from 2 to 0 and pass, and the third is
    // held.
    if (skip_ > 0) {
        --skip_;
        return;
    }
    held_ = true;
    changed_.notify_all();
    // The wait gives up the mutex, which lets IsHeld and Release run from the test thread. The
    // predicate guards against spurious wakeups.
    changed_.wait(lock, [this] { return released_; });
}

// Where a method uses the gate, it does so before forwarding, so a held call has not yet touched
// the inner storage.
class RecordingPlatform::Store final : public platform::Storage {
public:
    explicit Store(RecordingPlatform& owner) : o_(owner) {}
    platform::Storage& in() { return o_.inner_->storage(); }

    platform::Handle Open(std::string_view path, const platform::OpenOptions& options) override {
        const std::string name(path);
        o_.EndWait();
        o_.gate.Pass("Open " + name);
        const platform::Handle handle = in().Open(path, options);
        std::lock_guard lock(o_.mutex_);
        // Counts attempts, so an open that returned the null handle is included; only a real
        // handle gets a path.
        ++o_.opens_[name];
        if (handle != platform::kNullHandle) {
            o_.paths_[handle] = name;
        }
        return handle;
    }
    void Close(platform::Handle handle) override {
        {
            // The path goes before the handle is closed. Once closed, its value could be handed
            // out again by an Open on another thread, and a later erase would drop that new entry.
            std::lock_guard lock(o_.mutex_);
            o_.paths_.erase(handle);
        }
        in().Close(handle);
    }
    std::optional<std::size_t> ReadAt(platform::Handle handle, std::uint64_t offset,
                                      std::span<std::uint8_t> buffer) override {
        o_.EndWait();
        o_.gate.Pass("ReadAt");
        // Recorded after the gate but before the transfer: a held read is not listed yet, while a
        // failing one is, with the size asked for rather than the size moved.
        Record(handle, false, offset, buffer.size());
        return in().ReadAt(handle, offset, buffer);
    }
    std::optional<std::size_t> WriteAt(platform::Handle handle, std::uint64_t offset,
                                       std::span<const std::uint8_t> data) override {
        o_.EndWait();
        o_.gate.Pass("WriteAt");
        Record(handle, true, offset, data.size());
        return in().WriteAt(handle, offset, data);
    }
    // Forwarding without EndWait keeps a wait open, so sleeps before and after a Flush are added
    // together.
    bool Flush(platform::Handle handle) override { return in().Flush(handle); }
    std::optional<platform::DiskGeometry> GetGeometry(platform::Handle handle) override {
        o_.EndWait();
        auto geometry = in().GetGeometry(handle);
        if (geometry && IsDrive(handle)) {
            if (o_.swapped == Swap::Capacity) {
                // One MiB less than the inner platform reports; the cylinder count is left as it
                // was.
                geometry->diskSizeBytes -= 1 << 20;
            } else if (o_.swapped == Swap::SectorSize) {
                geometry->bytesPerSector = geometry->bytesPerSector == 512 ? 4096 : 512;
            }
        }
        return geometry;
    }
    std::optional<platform::PartitionInfo> GetPartitionInfo(platform::Handle handle) override {
        o_.EndWait();
        o_.gate.Pass("GetPartitionInfo");
        // Every handle without a recorded physical-drive path counts as a volume here.
        if (o_.refuseVolumePartitionInfo && !IsDrive(handle)) {
            return std::nullopt;
        }
        return in().GetPartitionInfo(handle);
    }
    bool SetDriveLayout(platform::Handle handle, const platform::DriveLayout& layout) override {
        o_.EndWait();
        o_.gate.Pass("SetDriveLayout");
        return in().SetDriveLayout(handle, layout);
    }
    bool UpdateProperties(platform::Handle handle) override {
        o_.EndWait();
        o_.gate.Pass("UpdateProperties");
        return in().UpdateProperties(handle);
    }
    std::optional<int> GetDeviceNumber(platform::Handle handle) override {
        return in().GetDeviceNumber(handle);
    }
    std::optional<std::vector<platform::DiskExtent>>
    GetVolumeDiskExtents(platform::Handle handle) override {
        return in().GetVolumeDiskExtents(handle);
    }
    bool Verify(platform::Handle handle, std::uint64_t offset, std::uint64_t length) override {
        return in().Verify(handle, offset, length);
    }
    bool LockVolume(platform::Handle handle) override { return in().LockVolume(handle); }
    bool UnlockVolume(platform::Handle handle) override { return in().UnlockVolume(handle); }
    bool DismountVolume(platform::Handle handle) override { return in().DismountVolume(handle); }
    bool SetPartitionType(platform::Handle handle, std::uint8_t type) override {
        return in().SetPartitionType(handle, type);
    }
    platform::DriveType GetDriveType(std::string_view rootPath) override {
        o_.EndWait();
        o_.gate.Pass("GetDriveType");
        return in().GetDriveType(rootPath);
    }
    std::optional<platform::DiskInstance> GetDiskInstance(platform::Handle handle) override {
        return in().GetDiskInstance(handle);
    }

private:
    // Judges by the path given to Open, matching only its beginning and its exact case; a closed
    // or unknown handle is no drive. It locks mutex_, which is not recursive, so callers must not
    // hold it; Record therefore calls it before taking the lock.
    bool IsDrive(platform::Handle handle) {
        std::lock_guard lock(o_.mutex_);
        const auto it = o_.paths_.find(handle);
        return it != o_.paths_.end() && it->second.rfind("\\\\.\\PHYSICALDRIVE", 0) == 0;
    }
    void Record(platform::Handle handle, bool write, std::uint64_t offset, std::size_t bytes) {
        if (IsDrive(handle)) {
            std::lock_guard lock(o_.mutex_);
            o_.driveIos_.push_back({write, offset, bytes});
        }
    }

    RecordingPlatform& o_;
};

class RecordingPlatform::Pass final : public platform::PassThrough {
public:
    explicit Pass(RecordingPlatform& owner) : o_(owner) {}
    platform::ScsiResult Scsi(platform::Handle handle,
                              const platform::ScsiRequest& request) override {
        o_.EndWait();
        // The inner call fills the caller's buffer first; the changes below then overwrite parts
        // of that reply in place.
        platform::ScsiResult result = o_.inner_->passThrough().Scsi(handle, request);
        const std::int64_t bytes = o_.identifySectorBytes.load();
        // IDENTIFY DEVICE through ATA PASS-THROUGH (16): command register at byte 14.
        const bool identify = result.completed && request.cdb.size() >= 16 &&
                              request.cdb[0] == 0x85 && request.cdb[14] == 0xEC &&
                              request.data.size() >= 512;
        if (identify && (o_.swapped == Swap::Model || o_.swapped == Swap::Serial)) {
            // ATA strings: two characters a word, the first in the high byte.
            const bool model = o_.swapped == Swap::Model;
            const std::string text = model ? "HALVERN HDD 1GB SWAPPED" : "HVSWAPPED0001";
            // Byte 54 is word 27, the start of the 40-character model; byte 20 is word 10, the
            // start of the 20-character serial number. Shorter text is padded with spaces.
            const std::size_t at = model ? 54 : 20;
            const std::size_t length = model ? 40 : 20;
            for (std::size_t i = 0; i < length; ++i) {
                const char c = i < text.size() ? text[i] : ' ';
                // Flipping the lowest bit swaps each pair: for the model, 'H' (i = 0) lands in
                // byte 55 and 'A' (i = 1) in byte 54.
                request.data[at + (i ^ 1)] = static_cast<std::uint8_t>(c);
            }
        }
        if (bytes >= 0 && identify) {
            // The field counts 16-bit words, low byte first: 4096 bytes give 2048 (0x0800), so
            // byte 234 is 0x00 and byte 235 is 0x08. A negative setting leaves the reply alone.
            const auto words = static_cast<std::uint32_t>(bytes / 2);
            std::uint8_t* data = request.data.data();
            data[212] = 0x00; // word 106: bits 14 and 12 set, 15 clear
            data[213] = 0x50;
            data[234] = static_cast<std::uint8_t>(words); // words 117-118
            data[235] = static_cast<std::uint8_t>(words >> 8);
            data[236] = static_cast<std::uint8_t>(words >> 16);
            data[237] = static_cast<std::uint8_t>(words >> 24);
        }
        return result;
    }
    platform::AtaResult Ata(platform::Handle handle, const platform::AtaRequest& request) override {
        return o_.inner_->passThrough().Ata(handle, request);
    }

private:
    RecordingPlatform& o_;
};

class RecordingPlatform::Sys final : public platform::System {
public:
    explicit Sys(RecordingPlatform& owner) : o_(owner) {}
    platform::System& in() { return o_.inner_->system(); }
    platform::LocalTime Now() override { return in().Now(); }
    std::uint64_t MonotonicCounter() override { return in().MonotonicCounter(); }
    std::uint64_t MonotonicFrequency() override { return in().MonotonicFrequency(); }
    void Sleep(std::uint32_t milliseconds) override {
        {
            std::lock_guard lock(o_.mutex_);
            o_.sleepCalls_.push_back(milliseconds);
            // Sleep(100), Sleep(100), ReadAt, Sleep(50) leaves 200 and 50 in sleeps_, but 100, 100
            // and 50 in sleepCalls_.
            if (o_.waitOpen_ && !o_.sleeps_.empty()) {
                o_.sleeps_.back() += milliseconds;
            } else {
                o_.sleeps_.push_back(milliseconds);
            }
            o_.waitOpen_ = true;
        }
        // The sleep is already recorded when the gate holds it. The inner block has ended by now,
        // releasing mutex_ for other threads.
        o_.gate.Pass("Sleep");
        in().Sleep(milliseconds);
    }
    std::optional<std::string> ErrorMessage(std::uint32_t code) override {
        return in().ErrorMessage(code);
    }
    std::optional<platform::VolumeInformation>
    GetVolumeInformation(std::string_view rootPath) override {
        return in().GetVolumeInformation(rootPath);
    }
    bool SetVolumeLabel(std::string_view driveText, std::string_view label) override {
        return in().SetVolumeLabel(driveText, label);
    }
    std::string SystemDirectory() override { return in().SystemDirectory(); }
    std::unique_ptr<platform::NamedMutex> OpenNamedMutex(std::string_view name) override {
        return in().OpenNamedMutex(name);
    }
    std::unique_ptr<platform::NamedMutex> CreateNamedMutex(std::string_view name) override {
        return in().CreateNamedMutex(name);
    }
    std::shared_ptr<platform::FormatLibrary> LoadFormatLibrary() override {
        return in().LoadFormatLibrary();
    }

private:
    RecordingPlatform& o_;
};

// The helpers keep a reference to this object and merely store it while it is being constructed.
RecordingPlatform::RecordingPlatform(std::shared_ptr<platform::Platform> inner)
    : inner_(std::move(inner)), storage_(std::make_unique<Store>(*this)),
      passThrough_(std::make_unique<Pass>(*this)), system_(std::make_unique<Sys>(*this)) {}

// Defaulted here because destroying the unique_ptr members needs the complete helper classes,
// which are defined in this file.
RecordingPlatform::~RecordingPlatform() = default;

platform::Storage& RecordingPlatform::storage() {
    return *storage_;
}
platform::PassThrough& RecordingPlatform::passThrough() {
    return *passThrough_;
}
platform::System& RecordingPlatform::system() {
    return *system_;
}

std::vector<DriveIo> RecordingPlatform::DriveIos() const {
    std::lock_guard lock(mutex_);
    return driveIos_;
}

std::vector<std::uint32_t> RecordingPlatform::Sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::vector<std::uint32_t> RecordingPlatform::SleepCalls() const {
    std::lock_guard lock(mutex_);
    return sleepCalls_;
}

// Makes the next Sleep start a new entry. It takes mutex_ itself, so call it before locking.
void RecordingPlatform::EndWait() {
    std::lock_guard lock(mutex_);
    waitOpen_ = false;
}

int RecordingPlatform::Opens(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = opens_.find(path);
    return it == opens_.end() ? 0 : it->second;
}

// Leaves paths_ alone: handles still open must go on being recognised as drives. The gate and the
// switches also keep their state.
void RecordingPlatform::Clear() {
    std::lock_guard lock(mutex_);
    driveIos_.clear();
    sleeps_.clear();
    sleepCalls_.clear();
    waitOpen_ = false;
    opens_.clear();
}

} // namespace apptest
