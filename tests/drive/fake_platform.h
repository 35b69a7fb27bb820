/*
 * Stands in for the platform layer so that drive code can run without hardware. A test calls
 * InstallFakePlatform, fills the public maps, sets and callbacks of the fakes, runs the code under
 * test, then reads back what the fakes recorded. Path-based state is linked through handles:
 * FakeStorage hands one out in Open and later looks up its path to answer extent queries, while
 * the pass-through just notes the handle it is given. The Good, CheckCondition and NotCompleted
 * helpers build the results that a scripted SCSI callback returns.
 */
#pragma once
// A small scripted platform for the drive back-end tests: disks that open by
// path, volumes with disk extents, a SCSI/ATA pass-through answered by a test
// function (every request recorded), registry values, a counter and error
// texts. Everything else answers "nothing there".

#include "platform/platform.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace drivetest {

// Open succeeds just for paths listed in openable, and both outcomes are recorded. The handles it
// gives out stay in the open map until Close, so a test can find leaks by checking that the map is
// empty at the end.
class FakeStorage : public platform::Storage {
public:
    std::set<std::string> openable;
    // The key has to equal the string passed to Open, character for character, and that string
    // must be in openable too, or no handle exists to ask with.
    std::map<std::string, std::vector<platform::DiskExtent>> extents; // by volume path
    std::map<platform::Handle, std::string> open;                     // handles now open
    // This list and openOptions grow together, so entry i of one belongs to entry i of the other.
    // Failed opens are included, which lets a test check the order in which paths or access modes
    // were tried.
    std::vector<std::string> openAttempts;
    std::vector<platform::OpenOptions> openOptions;
    // Counts calls with a non-null handle, including a second close of the same handle, so
    // comparing it with the number of successful opens shows a double close.
    int closes = 0;
    std::uint32_t openError = 2; // set as the last error when an open fails

    platform::Handle Open(std::string_view path, const platform::OpenOptions& options) override {
        openAttempts.emplace_back(path);
        openOptions.push_back(options);
        // The attempt is recorded before this check, so a refused path still shows up in
        // openAttempts. The last error is set just on this branch; a successful open leaves the
        // earlier value in place.
        if (openable.count(std::string(path)) == 0) {
            platform::SetLastError(openError);
            return platform::kNullHandle;
        }
        // Handles count up from 100 and are not reused after Close. A stale handle therefore can't
        // match a later open: open, close and open again gives 100 and then 101.
        const platform::Handle handle = nextHandle_++;
        open[handle] = std::string(path);
        return handle;
    }
    void Close(platform::Handle handle) override {
        // A null handle is ignored and not counted, so code that closes unconditionally after a
        // failed open does not disturb the count.
        if (handle != platform::kNullHandle) {
            ++closes;
            open.erase(handle);
        }
    }
    // Gives an empty string for a handle that was closed or never opened, so callers can't tell
    // the two apart.
    std::string PathOf(platform::Handle handle) const {
        const auto it = open.find(handle);
        return it == open.end() ? std::string() : it->second;
    }
    // Goes from handle to path through the open map and from path to extents, so one entry serves
    // each handle opened on that volume. A volume with no entry answers nullopt, which differs
    // from an entry holding an empty list.
    std::optional<std::vector<platform::DiskExtent>>
    GetVolumeDiskExtents(platform::Handle handle) override {
        const auto it = extents.find(PathOf(handle));
        if (it == extents.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    std::optional<std::size_t> ReadAt(platform::Handle, std::uint64_t,
                                      std::span<std::uint8_t>) override {
        return std::nullopt;
    }
    std::optional<std::size_t> WriteAt(platform::Handle, std::uint64_t,
                                       std::span<const std::uint8_t>) override {
        return std::nullopt;
    }
    bool Flush(platform::Handle) override { return false; }
    // For an optional return type, {} means no value, not a geometry filled with zeros.
    std::optional<platform::DiskGeometry> GetGeometry(platform::Handle) override { return {}; }
    std::optional<platform::PartitionInfo> GetPartitionInfo(platform::Handle) override {
        return {};
    }
    bool SetDriveLayout(platform::Handle, const platform::DriveLayout&) override { return false; }
    bool UpdateProperties(platform::Handle) override { return false; }
    std::optional<int> GetDeviceNumber(platform::Handle) override { return {}; }
    bool Verify(platform::Handle, std::uint64_t, std::uint64_t) override { return false; }
    bool LockVolume(platform::Handle) override { return false; }
    bool UnlockVolume(platform::Handle) override { return false; }
    bool DismountVolume(platform::Handle) override { return false; }
    bool SetPartitionType(platform::Handle, std::uint8_t) override { return false; }
    platform::DriveType GetDriveType(std::string_view) override {
        return platform::DriveType::NoRootDir;
    }
    // Every open handle gets the same instance, 1, so two disks can't be told apart by it. A
    // closed handle gets nothing, which exposes a query made after Close.
    std::optional<platform::DiskInstance> GetDiskInstance(platform::Handle handle) override {
        if (open.count(handle) == 0) {
            return std::nullopt;
        }
        return 1;
    }

private:
    platform::Handle nextHandle_ = 100;
};

// One SCSI request as the pass-through received it (the spans copied).
struct SentScsi {
    platform::Handle handle = 0;
    std::vector<std::uint8_t> cdb;
    platform::DataDirection direction = platform::DataDirection::None;
    // Just the length of the data span is kept. A callback that must check bytes written to the
    // device has to read request.data while the call is running.
    std::size_t dataLength = 0;
    std::uint32_t timeoutSeconds = 0;
    std::uint8_t targetId = 0;
    std::size_t senseLength = 0;
};

// Records each request first and then asks the callback, so a callback can look at the size of the
// list to tell which request it is answering. Without a callback the result is a
// default-constructed one.
class FakePassThrough : public platform::PassThrough {
public:
    // Answers a SCSI request; may fill the data span. Default: not completed.
    std::function<platform::ScsiResult(const platform::ScsiRequest&)> onScsi;
    std::function<platform::AtaResult(const platform::AtaRequest&)> onAta;
    std::vector<SentScsi> scsi;
    std::vector<platform::AtaRequest> ata;
    // Runs parallel to ata: the handle at index i was used for the request at index i. SCSI
    // requests carry their handle inside SentScsi instead.
    std::vector<platform::Handle> ataHandles;

    platform::ScsiResult Scsi(platform::Handle handle,
                              const platform::ScsiRequest& request) override {
        SentScsi sent;
        sent.handle = handle;
        // The command bytes are copied because the request merely views them; the caller's buffer
        // may be gone or reused by the time the test looks.
        sent.cdb.assign(request.cdb.begin(), request.cdb.end());
        sent.direction = request.direction;
        sent.dataLength = request.data.size();
        sent.timeoutSeconds = request.timeoutSeconds;
        sent.targetId = request.targetId;
        sent.senseLength = request.senseLength;
        scsi.push_back(std::move(sent));
        return onScsi ? onScsi(request) : platform::ScsiResult{};
    }
    platform::AtaResult Ata(platform::Handle handle, const platform::AtaRequest& request) override {
        ata.push_back(request);
        ataHandles.push_back(handle);
        return onAta ? onAta(request) : platform::AtaResult{};
    }
};

// Looks values up by the exact pair of key and value name, with case counting. A miss gives
// nullopt and leaves the last error alone.
class FakeRegistry : public platform::Registry {
public:
    std::map<std::pair<std::string, std::string>, platform::PropertyValue> values;
    std::optional<platform::PropertyValue> ReadValue(std::string_view key,
                                                     std::string_view valueName) override {
        const auto it = values.find({std::string(key), std::string(valueName)});
        if (it == values.end()) {
            return std::nullopt;
        }
        return it->second;
    }
};

class FakeSystem : public platform::System {
public:
    // The value the next reading returns. With a step of 500000 and the default frequency of
    // 1000000, readings give 0, 500000 and 1000000, so each one seems half a second after the
    // last. With the default step of 0 time stands still, and a loop that waits for the counter to
    // pass a deadline would not end.
    std::uint64_t counter = 0;
    std::uint64_t counterStep = 0; // added after every reading
    std::uint64_t frequency = 1000000;
    std::map<std::uint32_t, std::string> messages;
    std::uint32_t errorOfErrorMessage = 317; // last error when a code has no message
    std::string systemDirectory = "C:\\Windows";

    platform::LocalTime Now() override { return {}; }
    std::uint64_t MonotonicCounter() override {
        const std::uint64_t value = counter;
        counter += counterStep;
        return value;
    }
    std::uint64_t MonotonicFrequency() override { return frequency; }
    // Returns at once and does not move the counter, so time passes in a test just through
    // counterStep.
    void Sleep(std::uint32_t) override {}
    // A miss overwrites the last error, so code that needs the original error code must save it
    // before asking for the text. A hit leaves the last error as it was.
    std::optional<std::string> ErrorMessage(std::uint32_t code) override {
        const auto it = messages.find(code);
        if (it == messages.end()) {
            platform::SetLastError(errorOfErrorMessage);
            return std::nullopt;
        }
        return it->second;
    }
    std::optional<platform::VolumeInformation> GetVolumeInformation(std::string_view) override {
        return std::nullopt;
    }
    bool SetVolumeLabel(std::string_view, std::string_view) override { return false; }
    std::string SystemDirectory() override { return systemDirectory; }
    std::unique_ptr<platform::NamedMutex> OpenNamedMutex(std::string_view) override {
        return nullptr;
    }
    std::unique_ptr<platform::NamedMutex> CreateNamedMutex(std::string_view) override {
        return nullptr;
    }
    std::shared_ptr<platform::FormatLibrary> LoadFormatLibrary() override { return nullptr; }
};

// Models a device tree that can be listed but holds no devices.
class EmptyDeviceTree : public platform::DeviceTree {
public:
    // Returns a present but empty list: the enumeration worked and found no disks. Returning
    // nullopt here would take callers down their failure path instead.
    std::optional<std::vector<platform::DiskInterface>> DiskInterfaces() override {
        return std::vector<platform::DiskInterface>{};
    }
    platform::DevNode Root() override { return platform::kNoDevNode; }
    platform::DevNode Parent(platform::DevNode) override { return platform::kNoDevNode; }
    platform::DevNode FirstChild(platform::DevNode) override { return platform::kNoDevNode; }
    platform::DevNode NextSibling(platform::DevNode) override { return platform::kNoDevNode; }
    std::optional<platform::PropertyValue> Property(platform::DevNode,
                                                    platform::DevProperty) override {
        return std::nullopt;
    }
    std::optional<std::string> InstanceId(platform::DevNode) override { return std::nullopt; }
    std::vector<platform::DevNode> UsbClassDevices() override { return {}; }
    bool RemoveDevice(platform::DevNode) override { return false; }
};

// With no controller paths, a walk that starts from the host controllers ends before it reaches
// the per-port queries. Those answer no value if called directly, since {} is an empty optional.
class EmptyUsbHost : public platform::UsbHost {
public:
    std::vector<std::string> HostControllerPaths() override { return {}; }
    std::optional<std::string> ControllerDriverKey(platform::Handle) override { return {}; }
    std::optional<std::string> RootHubName(platform::Handle) override { return {}; }
    std::optional<platform::UsbHubInformation> HubInformation(platform::Handle) override {
        return {};
    }
    std::optional<platform::UsbConnectionInfoEx> ConnectionInfoEx(platform::Handle,
                                                                  std::uint32_t) override {
        return {};
    }
    std::optional<platform::UsbConnectionInfo> ConnectionInfo(platform::Handle,
                                                              std::uint32_t) override {
        return {};
    }
    std::optional<std::string> ConnectionDriverKey(platform::Handle, std::uint32_t) override {
        return {};
    }
    std::optional<std::string> ConnectionHubName(platform::Handle, std::uint32_t) override {
        return {};
    }
    std::optional<std::size_t> DescriptorRequest(platform::Handle,
                                                 std::span<std::uint8_t>) override {
        return {};
    }
};

class SilentDeviceEvents : public platform::DeviceEvents {
public:
    // The listener is dropped, so no device event is ever delivered to it.
    void SetListener(Listener) override {}
};

// Holds the fakes by value and exposes each one twice: as a concrete member for the test to
// script, and through the interface accessor for the code under test. Both lead to the same
// object, and the references last as long as this platform does.
class FakePlatform : public platform::Platform {
public:
    FakeStorage storageFake;
    FakePassThrough passFake;
    FakeRegistry registryFake;
    FakeSystem systemFake;
    EmptyDeviceTree treeFake;
    EmptyUsbHost usbFake;
    SilentDeviceEvents eventsFake;

    platform::Storage& storage() override { return storageFake; }
    platform::PassThrough& passThrough() override { return passFake; }
    platform::DeviceTree& deviceTree() override { return treeFake; }
    platform::UsbHost& usbHost() override { return usbFake; }
    platform::Registry& registry() override { return registryFake; }
    platform::System& system() override { return systemFake; }
    platform::DeviceEvents& deviceEvents() override { return eventsFake; }
};

// Installs a fresh fake platform for one test and returns it.
inline std::shared_ptr<FakePlatform> InstallFakePlatform() {
    // The pointer passed to Install and the one returned refer to the same object, so a test can
    // go on changing the fakes after this call.
    auto fake = std::make_shared<FakePlatform>();
    platform::Install(fake);
    return fake;
}

// A completed request with SCSI status GOOD that copies `reply` into the data.
inline platform::ScsiResult Good(const platform::ScsiRequest& request,
                                 const std::vector<std::uint8_t>& reply = {}) {
    platform::ScsiResult result;
    result.completed = true;
    // The smaller size wins. A 36-byte reply to a request with an 8-byte buffer copies 8 bytes and
    // reports 8 transferred; a 4-byte reply to that buffer reports 4 and leaves the last 4 bytes
    // untouched.
    const std::size_t n = std::min(reply.size(), request.data.size());
    std::copy_n(reply.begin(), n, request.data.begin());
    result.transferred = n;
    return result;
}

// Completed is true because the request did reach the device and come back; the failure lies in
// the SCSI status, where 2 is CHECK CONDITION. No sense data is filled in.
inline platform::ScsiResult CheckCondition() {
    platform::ScsiResult result;
    result.completed = true;
    result.scsiStatus = 2;
    return result;
}

// The opposite kind of failure: completed keeps its default, so the request never finished, and
// the reason is in the error code and not in a SCSI status.
inline platform::ScsiResult NotCompleted(std::uint32_t code) {
    platform::ScsiResult result;
    result.error.code = code;
    return result;
}

} // namespace drivetest
