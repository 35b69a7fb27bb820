/*
 * Supplies the machine the window tests run on: a platform that answers like a computer with
 * nothing attached, and message boxes that answer themselves. FakeMachine builds the platform,
 * gives it the boxes and installs it, so it has to exist before the window that uses it. Device
 * changes enter through FakePlatform and go straight to the listener registered at that moment, on
 * the caller's thread. The listener, the recorded boxes and the queued answers can be reached from
 * several threads and are guarded by mutexes.
 */
#include "fake_platform.h"

#include "app/tarvo_dlg.h"

#include <QApplication>
#include <chrono>
#include <thread>

namespace apptest {
namespace {

using namespace platform;

// Finds the window by its type among the top-level widgets, so tests need not hand over a pointer.
// A dialog that exists but is not shown does not count.
bool MainWindowVisible() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<CTarvoDlg*>(widget) != nullptr && widget->isVisible()) {
            return true;
        }
    }
    return false;
}

constexpr std::uint32_t kNotFound = 2;

// Nothing can be opened: the calls that can fail do so through Fail(), Close() does nothing, and
// GetDriveType() answers NoRootDir without touching the last error.
class EmptyStorage final : public Storage {
public:
    Handle Open(std::string_view, const OpenOptions&) override { return Fail<Handle>(kNullHandle); }
    void Close(Handle) override {}
    std::optional<std::size_t> ReadAt(Handle, std::uint64_t, std::span<std::uint8_t>) override {
        return Fail<std::optional<std::size_t>>(std::nullopt);
    }
    std::optional<std::size_t> WriteAt(Handle, std::uint64_t,
                                       std::span<const std::uint8_t>) override {
        return Fail<std::optional<std::size_t>>(std::nullopt);
    }
    bool Flush(Handle) override { return Fail(false); }
    std::optional<DiskGeometry> GetGeometry(Handle) override {
        return Fail<std::optional<DiskGeometry>>(std::nullopt);
    }
    std::optional<PartitionInfo> GetPartitionInfo(Handle) override {
        return Fail<std::optional<PartitionInfo>>(std::nullopt);
    }
    bool SetDriveLayout(Handle, const DriveLayout&) override { return Fail(false); }
    bool UpdateProperties(Handle) override { return Fail(false); }
    std::optional<int> GetDeviceNumber(Handle) override {
        return Fail<std::optional<int>>(std::nullopt);
    }
    std::optional<std::vector<DiskExtent>> GetVolumeDiskExtents(Handle) override {
        return Fail<std::optional<std::vector<DiskExtent>>>(std::nullopt);
    }
    bool Verify(Handle, std::uint64_t, std::uint64_t) override { return Fail(false); }
    bool LockVolume(Handle) override { return Fail(false); }
    bool UnlockVolume(Handle) override { return Fail(false); }
    bool DismountVolume(Handle) override { return Fail(false); }
    bool SetPartitionType(Handle, std::uint8_t) override { return Fail(false); }
    DriveType GetDriveType(std::string_view) override { return DriveType::NoRootDir; }
    std::optional<DiskInstance> GetDiskInstance(Handle) override {
        return Fail<std::optional<DiskInstance>>(std::nullopt);
    }

private:
    // Sets the last error before handing back the failure value. Callers passing std::nullopt must
    // name T, since the argument alone would give std::nullopt_t and not the optional they return.
    template <typename T> static T Fail(T value) {
        SetLastError(kNotFound);
        return value;
    }
};

// Failure is reported inside the result and not through the last error; the other fields keep
// their defaults.
class EmptyPassThrough final : public PassThrough {
public:
    ScsiResult Scsi(Handle, const ScsiRequest&) override {
        ScsiResult result;
        result.error.code = kNotFound;
        return result;
    }
    AtaResult Ata(Handle, const AtaRequest&) override {
        AtaResult result;
        result.error.code = kNotFound;
        return result;
    }
};

// A tree of a single node: the root, number 1, without parent, child or sibling.
class EmptyDeviceTree final : public DeviceTree {
public:
    std::optional<std::vector<DiskInterface>> DiskInterfaces() override {
        // An empty list and not std::nullopt: the query worked and found no disks.
        return std::vector<DiskInterface>{};
    }
    DevNode Root() override { return 1; }
    DevNode Parent(DevNode) override { return kNoDevNode; }
    DevNode FirstChild(DevNode) override { return kNoDevNode; }
    DevNode NextSibling(DevNode) override { return kNoDevNode; }
    std::optional<PropertyValue> Property(DevNode, DevProperty) override { return std::nullopt; }
    std::optional<std::string> InstanceId(DevNode node) override {
        if (node == 1) {
            return std::string("HTREE\\ROOT\\0");
        }
        return std::nullopt;
    }
    std::vector<DevNode> UsbClassDevices() override { return {}; }
    bool RemoveDevice(DevNode) override { return false; }
};

// There is no controller path to start from, and the calls that take a handle answer std::nullopt
// for whatever they are given.
class EmptyUsbHost final : public UsbHost {
public:
    std::vector<std::string> HostControllerPaths() override { return {}; }
    std::optional<std::string> ControllerDriverKey(Handle) override { return std::nullopt; }
    std::optional<std::string> RootHubName(Handle) override { return std::nullopt; }
    std::optional<UsbHubInformation> HubInformation(Handle) override { return std::nullopt; }
    std::optional<UsbConnectionInfoEx> ConnectionInfoEx(Handle, std::uint32_t) override {
        return std::nullopt;
    }
    std::optional<UsbConnectionInfo> ConnectionInfo(Handle, std::uint32_t) override {
        return std::nullopt;
    }
    std::optional<std::string> ConnectionDriverKey(Handle, std::uint32_t) override {
        return std::nullopt;
    }
    std::optional<std::string> ConnectionHubName(Handle, std::uint32_t) override {
        return std::nullopt;
    }
    std::optional<std::size_t> DescriptorRequest(Handle, std::span<std::uint8_t>) override {
        return std::nullopt;
    }
};

class EmptyRegistry final : public Registry {
public:
    std::optional<PropertyValue> ReadValue(std::string_view key, std::string_view name) override {
        // The disk service lists no disks.
        if (key == "SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum" && name == "Count") {
            PropertyValue value;
            value.type = ValueType::Dword;
            value.dword = 0;
            return value;
        }
        return std::nullopt;
    }
};

class PlainSystem final : public System {
public:
    // A fixed time, so that text made from it is the same in each run.
    LocalTime Now() override { return LocalTime{2024, 1, 1, 12, 0, 0, 0}; }
    std::uint64_t MonotonicCounter() override {
        return static_cast<std::uint64_t>(
            std::chrono::steady_clock::now().time_since_epoch().count());
    }
    std::uint64_t MonotonicFrequency() override {
        // Ticks per second for MonotonicCounter(), given a clock period of 1 / den seconds. With
        // nanosecond ticks den is 1000000000, so a counter difference of 500000000 is half a
        // second.
        return static_cast<std::uint64_t>(std::chrono::steady_clock::period::den);
    }
    // Returns at once, so code that waits does not slow the tests.
    void Sleep(std::uint32_t) override {}
    std::optional<std::string> ErrorMessage(std::uint32_t) override { return std::nullopt; }
    std::optional<VolumeInformation> GetVolumeInformation(std::string_view) override {
        return std::nullopt;
    }
    bool SetVolumeLabel(std::string_view, std::string_view) override { return false; }
    std::string SystemDirectory() override { return {}; }
    std::unique_ptr<NamedMutex> OpenNamedMutex(std::string_view) override { return nullptr; }
    std::unique_ptr<NamedMutex> CreateNamedMutex(std::string_view) override { return nullptr; }
    std::shared_ptr<FormatLibrary> LoadFormatLibrary() override { return nullptr; }
};

class ManualDeviceEvents final : public DeviceEvents {
public:
    void SetListener(Listener listener) override {
        std::lock_guard lock(mutex_);
        listener_ = std::move(listener);
    }
    // Copies the listener under the lock and calls it after the lock is released. The listener may
    // then use SetListener() or HasListener() itself, which would block on the same mutex if it
    // were still held. An empty listener means the change is dropped.
    void Send(DeviceChange change) {
        Listener listener;
        {
            std::lock_guard lock(mutex_);
            listener = listener_;
        }
        if (listener) {
            listener(change);
        }
    }
    bool HasListener() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(listener_);
    }

private:
    mutable std::mutex mutex_;
    Listener listener_;
};

} // namespace

// Answers are handed out in the order they were queued, one for each box shown.
void RecordingBoxes::QueueAnswer(BoxAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
}

// Records the box and returns without waiting for a user. With no answer queued, a YesNo box gets
// Yes and other boxes get Ok. A queued answer is not checked against the buttons, so tests must
// queue one that fits.
BoxAnswer RecordingBoxes::Show(std::string_view text, std::string_view, BoxButtons buttons) {
    RecordedBox box{std::string(text), buttons, MainWindowVisible()};
    std::lock_guard lock(mutex_);
    boxes_.push_back(std::move(box));
    if (answers_.empty()) {
        return buttons == BoxButtons::YesNo ? BoxAnswer::Yes : BoxAnswer::Ok;
    }
    const BoxAnswer answer = answers_.front();
    answers_.pop_front();
    return answer;
}

// Returns a copy made under the lock, which the caller can read while further boxes are recorded.
std::vector<RecordedBox> RecordingBoxes::Boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
}

// Holds the fakes by value, so the references FakePlatform gives out are valid as long as it
// lives.
struct FakePlatform::Parts {
    EmptyStorage storage;
    EmptyPassThrough passThrough;
    EmptyDeviceTree deviceTree;
    EmptyUsbHost usbHost;
    EmptyRegistry registry;
    PlainSystem system;
    ManualDeviceEvents deviceEvents;
};

FakePlatform::FakePlatform() : parts_(std::make_unique<Parts>()) {}
// Defined here because std::unique_ptr needs the complete Parts to delete it, and the header only
// declares that type.
FakePlatform::~FakePlatform() = default;

Storage& FakePlatform::storage() {
    return parts_->storage;
}
PassThrough& FakePlatform::passThrough() {
    return parts_->passThrough;
}
DeviceTree& FakePlatform::deviceTree() {
    return parts_->deviceTree;
}
UsbHost& FakePlatform::usbHost() {
    return parts_->usbHost;
}
Registry& FakePlatform::registry() {
    return parts_->registry;
}
System& FakePlatform::system() {
    return parts_->system;
}
DeviceEvents& FakePlatform::deviceEvents() {
    return parts_->deviceEvents;
}

void FakePlatform::SendDeviceChange(DeviceChange change) {
    parts_->deviceEvents.Send(change);
}
bool FakePlatform::HasDeviceListener() const {
    return parts_->deviceEvents.HasListener();
}

FakeMachine::FakeMachine()
    : platform(std::make_shared<FakePlatform>()), boxes(std::make_shared<RecordingBoxes>()) {
    // The boxes go in before Install(), so the platform already has them once it is in use.
    platform->SetMessageBoxes(boxes);
    Install(platform);
}

// Detaches the boxes from the platform, which may outlive this object if someone else shares it.
FakeMachine::~FakeMachine() {
    platform->SetMessageBoxes(nullptr);
}

} // namespace apptest
