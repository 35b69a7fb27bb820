#pragma once
// A small platform for unit tests of the format engines: SCSI pass-through
// answered by a test function and recorded, and a system whose format
// library and named mutex the test supplies. Every other area aborts when
// touched, so a test notices an engine reaching where it should not.

#include "platform/platform.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace format_test {

// Owns copies of the command and the sent data, so a test can inspect them after the engine's
// request and buffer are gone.
struct RecordedScsi {
    std::vector<std::uint8_t> cdb;
    platform::DataDirection direction = platform::DataDirection::None;
    std::size_t dataBytes = 0;
    std::uint32_t timeoutSeconds = 0;
    std::uint8_t targetId = 0;
    std::size_t senseLength = 0;
    // Stays empty for other directions, where dataBytes still gives the size of the buffer.
    std::vector<std::uint8_t> dataOut; // what a WRITE sent
};

class FakePassThrough final : public platform::PassThrough {
public:
    using Answer = std::function<platform::ScsiResult(const platform::ScsiRequest&)>;
    // Decides the result of each command, and can tell commands apart by the request; left empty,
    // every command completes with its whole buffer counted as transferred.
    Answer answer;
    std::vector<RecordedScsi> commands;

    platform::ScsiResult Scsi(platform::Handle, const platform::ScsiRequest& request) override {
        RecordedScsi record;
        record.cdb.assign(request.cdb.begin(), request.cdb.end());
        record.direction = request.direction;
        record.dataBytes = request.data.size();
        record.timeoutSeconds = request.timeoutSeconds;
        record.targetId = request.targetId;
        record.senseLength = request.senseLength;
        // Only for Out does the buffer already hold meaningful bytes; for a read it is still
        // waiting to be filled by the answer.
        if (request.direction == platform::DataDirection::Out) {
            record.dataOut.assign(request.data.begin(), request.data.end());
        }
        // Recording comes before answering, so the answer function finds the current command at
        // commands.back(), and a command it fails is recorded too.
        commands.push_back(std::move(record));
        if (answer) {
            return answer(request);
        }
        // The default touches no data: a read reports its full length but leaves the buffer as the
        // caller passed it.
        platform::ScsiResult done;
        done.completed = true;
        done.transferred = request.data.size();
        return done;
    }
    platform::AtaResult Ata(platform::Handle, const platform::AtaRequest&) override {
        // std::abort does not return, so these overrides need no result value.
        std::abort();
    }
};

class FakeSystem final : public platform::System {
public:
    // Both hooks receive the requested name and may return null to play a mutex that could not be
    // opened or created.
    std::function<std::unique_ptr<platform::NamedMutex>(std::string_view)> openMutex;
    std::function<std::unique_ptr<platform::NamedMutex>(std::string_view)> createMutex;
    std::shared_ptr<platform::FormatLibrary> library;
    // Atomic, so waits made on an engine's thread can be counted while the test's thread reads.
    // Waits of 500 and 250 ms leave sleeps at 2 and sleptMs at 750.
    std::atomic<int> sleeps{0};
    std::atomic<std::uint64_t> sleptMs{0}; // the waits' total

    // A fixed time keeps any text built from it the same on every run.
    platform::LocalTime Now() override { return {2021, 3, 15, 14, 30, 45, 678}; }
    // The counter stands still, even across Sleep, so elapsed time measured with it is zero; the
    // nonzero frequency keeps a division by it defined.
    std::uint64_t MonotonicCounter() override { return 0; }
    std::uint64_t MonotonicFrequency() override { return 1000; }
    // Returns at once, so retry loops with long waits cost a test no real time.
    void Sleep(std::uint32_t milliseconds) override {
        ++sleeps;
        sleptMs += milliseconds;
    }
    std::optional<std::string> ErrorMessage(std::uint32_t) override { return std::nullopt; }
    std::optional<platform::VolumeInformation> GetVolumeInformation(std::string_view) override {
        std::abort();
    }
    bool SetVolumeLabel(std::string_view, std::string_view) override { std::abort(); }
    std::string SystemDirectory() override { return {}; }
    std::unique_ptr<platform::NamedMutex> OpenNamedMutex(std::string_view name) override {
        // Calling an empty std::function throws, hence the check; an unset hook yields null
        // instead.
        return openMutex ? openMutex(name) : nullptr;
    }
    std::unique_ptr<platform::NamedMutex> CreateNamedMutex(std::string_view name) override {
        return createMutex ? createMutex(name) : nullptr;
    }
    // Every load shares the one library the test supplied, or gets null if it set none.
    std::shared_ptr<platform::FormatLibrary> LoadFormatLibrary() override { return library; }
};

// Storage answers only the drive type; everything else aborts.
class FakeStorage final : public platform::Storage {
public:
    // Read afresh on each call and given for whatever path is asked, so a test can change it
    // between runs.
    platform::DriveType driveType = platform::DriveType::Fixed;

    platform::Handle Open(std::string_view, const platform::OpenOptions&) override { std::abort(); }
    void Close(platform::Handle) override { std::abort(); }
    std::optional<std::size_t> ReadAt(platform::Handle, std::uint64_t,
                                      std::span<std::uint8_t>) override {
        std::abort();
    }
    std::optional<std::size_t> WriteAt(platform::Handle, std::uint64_t,
                                       std::span<const std::uint8_t>) override {
        std::abort();
    }
    bool Flush(platform::Handle) override { std::abort(); }
    std::optional<platform::DiskGeometry> GetGeometry(platform::Handle) override { std::abort(); }
    std::optional<platform::PartitionInfo> GetPartitionInfo(platform::Handle) override {
        std::abort();
    }
    bool SetDriveLayout(platform::Handle, const platform::DriveLayout&) override { std::abort(); }
    bool UpdateProperties(platform::Handle) override { std::abort(); }
    std::optional<int> GetDeviceNumber(platform::Handle) override { std::abort(); }
    std::optional<std::vector<platform::DiskExtent>>
    GetVolumeDiskExtents(platform::Handle) override {
        std::abort();
    }
    bool Verify(platform::Handle, std::uint64_t, std::uint64_t) override { std::abort(); }
    bool LockVolume(platform::Handle) override { std::abort(); }
    bool UnlockVolume(platform::Handle) override { std::abort(); }
    bool DismountVolume(platform::Handle) override { std::abort(); }
    bool SetPartitionType(platform::Handle, std::uint8_t) override { std::abort(); }
    platform::DriveType GetDriveType(std::string_view) override { return driveType; }
    std::optional<platform::DiskInstance> GetDiskInstance(platform::Handle) override {
        std::abort();
    }
};

// The fakes are members, so references from the accessors stay valid exactly as long as the
// platform object does.
class FakePlatform final : public platform::Platform {
public:
    FakePassThrough scsi;
    FakeSystem systemFake;
    FakeStorage storageFake;

    platform::Storage& storage() override { return storageFake; }
    platform::PassThrough& passThrough() override { return scsi; }
    platform::DeviceTree& deviceTree() override { std::abort(); }
    platform::UsbHost& usbHost() override { std::abort(); }
    platform::Registry& registry() override { std::abort(); }
    platform::System& system() override { return systemFake; }
    platform::DeviceEvents& deviceEvents() override { std::abort(); }
};

// Installs a fresh fake platform and returns it.
inline FakePlatform& InstallFakePlatform() {
    auto fake = std::make_shared<FakePlatform>();
    // Taken while the local pointer still owns the object. That pointer ends with the function, so
    // the returned reference holds only while another owner keeps the platform alive; do not use
    // it after a later install has replaced this one.
    FakePlatform& ref = *fake;
    platform::Install(fake);
    return ref;
}

} // namespace format_test
