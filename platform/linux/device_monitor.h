#pragma once
// Device arrival and removal from a udev monitor (block devices of type
// "disk"), on a thread of its own that calls the listener. The "udev" event
// source is used when udevd runs (its events come after the device nodes are
// ready); without udevd the kernel's own events are the only ones.

#include "platform/device_events.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

struct udev;
struct udev_monitor;

namespace linuxbackend {

class UdevDeviceEvents final : public platform::DeviceEvents {
public:
    UdevDeviceEvents();
    ~UdevDeviceEvents() override;
    UdevDeviceEvents(const UdevDeviceEvents&) = delete;
    UdevDeviceEvents& operator=(const UdevDeviceEvents&) = delete;

    void SetListener(Listener listener) override;
    // Called on the monitor's thread for every event on a disk or a partition
    // (arrival, removal, change of size or table), whether or not a listener
    // is set; starts the monitor.
    void WatchChanges(std::function<void()> onChange);

private:
    void StartLocked(); // under mutex_: starts the monitor's thread once
    bool Start();       // the monitor receives from here on; false when udev cannot be reached
    void Run();
    void Deliver(platform::DeviceChange change);

    std::mutex mutex_;
    Listener listener_;
    std::function<void()> onChange_;
    bool started_ = false; // guarded by mutex_
    std::thread thread_;
    int wakeFd_ = -1; // eventfd that ends the thread
    udev* context_ = nullptr;
    udev_monitor* monitor_ = nullptr;
};

// The change an action of a udev event means: "add" arrival, "remove"
// removal complete, anything else none.
std::optional<platform::DeviceChange> ChangeOfAction(std::string_view action);

} // namespace linuxbackend
