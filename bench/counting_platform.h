/*
 * Wraps another platform so that storage calls and SCSI requests pass through two nested
 * forwarders, which refer back to the owning object for its counters and hooks. A storage call
 * goes through in(), which runs onCall and then fetches the inner storage, while a SCSI request is
 * counted, announced to the hooks and then handed on. The remaining interfaces come straight from
 * the inner platform, so calls on them are not observed. Only the counters are atomic; the hooks
 * are plain std::function members and must not be changed while a call is running.
 */
#pragma once
// A platform that passes everything to another one and counts the device
// commands on the way: SCSI pass-through requests and volume verifications.
// Observers may watch each of them (tests record the verify ranges), and
// filters may change what the disk geometry and partition queries answer
// (tests make them fail or report other sector sizes).
// Message boxes are this platform's own (set with SetMessageBoxes).
// With `onScsiTimed` set, each SCSI request is also timed.

#include "platform/platform.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tarvo_bench {

// The forwarders keep a reference to this object. The atomic members rule out copying and moving
// it, so that reference holds for the object's whole life.
class CountingPlatform final : public platform::Platform {
public:
    using ScsiObserver = std::function<void(const platform::ScsiRequest&)>;
    using VerifyObserver = std::function<void(std::uint64_t offset, std::uint64_t length, bool ok)>;
    using GeometryFilter =
        std::function<std::optional<platform::DiskGeometry>(std::optional<platform::DiskGeometry>)>;
    using PartitionFilter = std::function<std::optional<platform::PartitionInfo>(
        std::optional<platform::PartitionInfo>)>;

    // The inner pointer is used without a null test, so it must not be null. The forwarders
    // receive *this before construction has finished, which works because their constructors only
    // bind the reference.
    explicit CountingPlatform(std::shared_ptr<platform::Platform> inner)
        : inner_(std::move(inner)), storage_(*this), passThrough_(*this) {}

    // Running totals since construction. Nothing resets them, so a figure for one run needs a new
    // platform or a difference of two readings.
    std::uint64_t scsiCommands() const { return scsiCommands_; }
    std::uint64_t verifyCommands() const { return verifyCommands_; }
    // Two separate atomic reads, so the sum is exact only while no command is being issued. Three
    // SCSI requests and two verifications give 5; ATA requests are in neither count.
    std::uint64_t deviceCommands() const { return scsiCommands_ + verifyCommands_; }
    // Set before the engine runs; called on the engine's thread.
    ScsiObserver onScsi;
    // Runs after the inner Verify has returned, with the range as the caller asked for it and the
    // result the caller will get.
    VerifyObserver onVerify;
    // Called at the start of every storage and pass-through operation.
    std::function<void()> onCall;
    // Receives the inner answer, nullopt included, and its return value replaces that answer. It
    // can therefore turn a success into a failure or supply an answer where the query failed; when
    // unset, the inner answer passes unchanged.
    GeometryFilter geometryFilter;
    PartitionFilter partitionFilter;
    // Called after each SCSI request with its result and the seconds it took
    // (from handing it on to its return); set before the engine runs, called
    // on the engine's thread.
    using ScsiTimer = std::function<void(const platform::ScsiRequest&, const platform::ScsiResult&,
                                         double seconds)>;
    // Setting this also selects the timed path in Scsi; while it is empty no clock is read.
    ScsiTimer onScsiTimed;

    // Callers must take the storage from here, because calls on the inner platform's own storage
    // bypass the counters and hooks.
    platform::Storage& storage() override { return storage_; }
    platform::PassThrough& passThrough() override { return passThrough_; }
    platform::DeviceTree& deviceTree() override { return inner_->deviceTree(); }
    platform::UsbHost& usbHost() override { return inner_->usbHost(); }
    platform::Registry& registry() override { return inner_->registry(); }
    platform::System& system() override { return inner_->system(); }
    platform::DeviceEvents& deviceEvents() override { return inner_->deviceEvents(); }

private:
    class CountingStorage final : public platform::Storage {
    public:
        explicit CountingStorage(CountingPlatform& owner) : o_(owner) {}
        // Each forwarding method calls this exactly once, because the call itself reports the
        // operation to onCall. A second call within one method would report a second operation.
        platform::Storage& in() {
            if (o_.onCall) {
                o_.onCall();
            }
            return o_.inner_->storage();
        }
        platform::Handle Open(std::string_view path,
                              const platform::OpenOptions& options) override {
            return in().Open(path, options);
        }
        void Close(platform::Handle handle) override { in().Close(handle); }
        std::optional<std::size_t> ReadAt(platform::Handle handle, std::uint64_t offset,
                                          std::span<std::uint8_t> buffer) override {
            return in().ReadAt(handle, offset, buffer);
        }
        std::optional<std::size_t> WriteAt(platform::Handle handle, std::uint64_t offset,
                                           std::span<const std::uint8_t> data) override {
            return in().WriteAt(handle, offset, data);
        }
        bool Flush(platform::Handle handle) override { return in().Flush(handle); }
        std::optional<platform::DiskGeometry> GetGeometry(platform::Handle handle) override {
            // The query runs first and the filter sees its result, so the device is asked even
            // when the filter then makes the query fail.
            auto geometry = in().GetGeometry(handle);
            return o_.geometryFilter ? o_.geometryFilter(geometry) : geometry;
        }
        std::optional<platform::PartitionInfo> GetPartitionInfo(platform::Handle handle) override {
            auto partition = in().GetPartitionInfo(handle);
            return o_.partitionFilter ? o_.partitionFilter(partition) : partition;
        }
        bool SetDriveLayout(platform::Handle handle, const platform::DriveLayout& layout) override {
            return in().SetDriveLayout(handle, layout);
        }
        bool UpdateProperties(platform::Handle handle) override {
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
            // Counted before in(), so a failed verification counts as well and onCall already sees
            // the new total: during the first Verify it reads 1.
            ++o_.verifyCommands_;
            const bool ok = in().Verify(handle, offset, length);
            if (o_.onVerify) {
                o_.onVerify(offset, length, ok);
            }
            return ok;
        }
        bool LockVolume(platform::Handle handle) override { return in().LockVolume(handle); }
        bool UnlockVolume(platform::Handle handle) override { return in().UnlockVolume(handle); }
        bool DismountVolume(platform::Handle handle) override {
            return in().DismountVolume(handle);
        }
        bool SetPartitionType(platform::Handle handle, std::uint8_t type) override {
            return in().SetPartitionType(handle, type);
        }
        platform::DriveType GetDriveType(std::string_view rootPath) override {
            return in().GetDriveType(rootPath);
        }
        std::optional<platform::DiskInstance> GetDiskInstance(platform::Handle handle) override {
            return in().GetDiskInstance(handle);
        }

    private:
        CountingPlatform& o_;
    };

    class CountingPassThrough final : public platform::PassThrough {
    public:
        explicit CountingPassThrough(CountingPlatform& owner) : o_(owner) {}
        platform::ScsiResult Scsi(platform::Handle handle,
                                  const platform::ScsiRequest& request) override {
            // The count goes up before any hook runs, and both hooks run before the request
            // leaves, so an observer sees requests that later fail.
            ++o_.scsiCommands_;
            if (o_.onCall) {
                o_.onCall();
            }
            if (o_.onScsi) {
                o_.onScsi(request);
            }
            if (!o_.onScsiTimed) {
                return o_.inner_->passThrough().Scsi(handle, request);
            }
            // The clock is read right around the inner call, which keeps the time spent in the
            // other hooks out of the figure. A steady clock is not affected by changes to the
            // system time.
            const auto begin = std::chrono::steady_clock::now();
            platform::ScsiResult result = o_.inner_->passThrough().Scsi(handle, request);
            const auto end = std::chrono::steady_clock::now();
            // A duration<double> without a ratio is in seconds, so 1500 microseconds arrive as
            // 0.0015.
            o_.onScsiTimed(request, result, std::chrono::duration<double>(end - begin).count());
            return result;
        }
        platform::AtaResult Ata(platform::Handle handle,
                                const platform::AtaRequest& request) override {
            return o_.inner_->passThrough().Ata(handle, request);
        }

    private:
        CountingPlatform& o_;
    };

    // Declared before the forwarders, so it is initialised before them and destroyed after them.
    std::shared_ptr<platform::Platform> inner_;
    CountingStorage storage_;
    CountingPassThrough passThrough_;
    std::atomic<std::uint64_t> scsiCommands_{0};
    std::atomic<std::uint64_t> verifyCommands_{0};
};

} // namespace tarvo_bench
