#pragma once
// A platform in front of the simulated machine for the format-job tests: it
// passes everything on and records what the job does on the way (byte I/O on
// physical-drive handles, the program's waits, opens by path), can hold the
// worker at a chosen storage call until the test lets it go, can refuse the
// partition information of volumes, and can change the logical sector size
// a drive reports in its IDENTIFY data.

#include "platform/platform.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace apptest {

struct DriveIo {
    bool write = false;
    std::uint64_t offset = 0;
    std::size_t bytes = 0;
};

// Holds a thread other than the one that armed it at the first call whose
// name matches, until Release.
class Gate {
public:
    // Calls are named "Open <path>", "GetPartitionInfo", "ReadAt", …; the
    // first `skip` matching calls pass.
    void Arm(std::string callName, int skip = 0);
    bool IsHeld();
    void Release();
    void Pass(const std::string& callName);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread::id armedBy_;
    std::optional<std::string> armed_;
    int skip_ = 0;
    bool held_ = false;
    bool released_ = false;
};

class RecordingPlatform final : public platform::Platform {
public:
    explicit RecordingPlatform(std::shared_ptr<platform::Platform> inner);
    ~RecordingPlatform() override;

    platform::Storage& storage() override;
    platform::PassThrough& passThrough() override;
    platform::DeviceTree& deviceTree() override { return inner_->deviceTree(); }
    platform::UsbHost& usbHost() override { return inner_->usbHost(); }
    platform::Registry& registry() override { return inner_->registry(); }
    platform::System& system() override;
    platform::DeviceEvents& deviceEvents() override { return inner_->deviceEvents(); }

    // What was recorded since the last Clear. Sleeps are the program's waits:
    // a wait made of several Sleep calls in a row (slices, with no storage or
    // pass-through call between them) counts as one, of their total length.
    std::vector<DriveIo> DriveIos() const;
    std::vector<std::uint32_t> Sleeps() const;
    // Every Sleep call as it was made.
    std::vector<std::uint32_t> SleepCalls() const;
    int Opens(const std::string& path) const;
    void Clear();

    Gate gate;
    // Volume handles get no partition information while set.
    std::atomic<bool> refuseVolumePartitionInfo{false};
    // When set, IDENTIFY replies report this logical sector size in bytes.
    std::atomic<std::int64_t> identifySectorBytes{-1};
    // Another disk in the place of the one listed, as the drive answers now:
    // what it changes of the disk's identity.
    enum class Swap { None, Model, Serial, Capacity, SectorSize };
    std::atomic<Swap> swapped{Swap::None};

private:
    class Store;
    class Pass;
    class Sys;
    friend class Store;
    friend class Pass;
    friend class Sys;

    std::shared_ptr<platform::Platform> inner_;
    std::unique_ptr<Store> storage_;
    std::unique_ptr<Pass> passThrough_;
    std::unique_ptr<Sys> system_;

    mutable std::mutex mutex_;
    std::map<platform::Handle, std::string> paths_; // open handles by path
    std::vector<DriveIo> driveIos_;
    std::vector<std::uint32_t> sleeps_;     // merged waits
    std::vector<std::uint32_t> sleepCalls_; // every call
    bool waitOpen_ = false;                 // the last call recorded was a Sleep
    void EndWait();
    std::map<std::string, int> opens_;
};

} // namespace apptest
