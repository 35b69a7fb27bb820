#pragma once
// An empty machine for the window tests: no disks, no USB devices, nothing to
// open. Device arrivals and removals can be sent from any thread, and message
// boxes are answered from a queue and recorded together with whether the
// main window was visible when each was shown.

#include "platform/platform.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace apptest {

struct RecordedBox {
    std::string text;
    platform::BoxButtons buttons = platform::BoxButtons::Ok;
    bool windowVisible = false; // a CTarvoDlg was visible when the box was shown
};

class RecordingBoxes final : public platform::MessageBoxes {
public:
    void QueueAnswer(platform::BoxAnswer answer);
    platform::BoxAnswer Show(std::string_view text, std::string_view caption,
                             platform::BoxButtons buttons) override;
    std::vector<RecordedBox> Boxes() const;

private:
    mutable std::mutex mutex_;
    std::deque<platform::BoxAnswer> answers_;
    std::vector<RecordedBox> boxes_;
};

class FakePlatform final : public platform::Platform {
public:
    FakePlatform();
    ~FakePlatform() override;

    platform::Storage& storage() override;
    platform::PassThrough& passThrough() override;
    platform::DeviceTree& deviceTree() override;
    platform::UsbHost& usbHost() override;
    platform::Registry& registry() override;
    platform::System& system() override;
    platform::DeviceEvents& deviceEvents() override;

    // Calls the installed device-event listener (on the calling thread).
    void SendDeviceChange(platform::DeviceChange change);
    bool HasDeviceListener() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// Installs a fresh FakePlatform with RecordingBoxes for one test.
struct FakeMachine {
    FakeMachine();
    ~FakeMachine();
    std::shared_ptr<FakePlatform> platform;
    std::shared_ptr<RecordingBoxes> boxes;
};

} // namespace apptest
