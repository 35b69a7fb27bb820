/*
 * Waits on its own thread for udev block events and passes them to two callbacks: one hears of
 * disk and partition events alike, the other only of disks added or removed. Setting either
 * callback to a non-empty function opens the monitor and starts the thread, once for both. The
 * mutex guards the callbacks and the started flag. For shutdown the destructor wakes the thread
 * through an eventfd and joins it before releasing the udev objects that the thread reads.
 */
#include "platform/linux/device_monitor.h"

#include <cerrno>
#include <libudev.h>
#include <optional>
#include <poll.h>
#include <string_view>
#include <sys/eventfd.h>
#include <unistd.h>

namespace linuxbackend {

std::optional<platform::DeviceChange> ChangeOfAction(std::string_view action) {
    if (action == "add") {
        return platform::DeviceChange::Arrival;
    }
    if (action == "remove") {
        return platform::DeviceChange::RemoveComplete;
    }
    return std::nullopt;
}

UdevDeviceEvents::UdevDeviceEvents() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

UdevDeviceEvents::~UdevDeviceEvents() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t put = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (monitor_ != nullptr) {
        udev_monitor_unref(monitor_);
    }
    if (context_ != nullptr) {
        udev_unref(context_);
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

void UdevDeviceEvents::SetListener(Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
    if (listener_) {
        StartLocked();
    }
}

void UdevDeviceEvents::WatchChanges(std::function<void()> onChange) {
    std::lock_guard lock(mutex_);
    onChange_ = std::move(onChange);
    if (onChange_) {
        StartLocked();
    }
}

void UdevDeviceEvents::StartLocked() {
    if (started_) {
        return;
    }
    // Set before the attempt, so a failed Start() is not retried and later calls only replace the
    // callbacks.
    started_ = true;
    if (Start()) {
        thread_ = std::thread([this] { Run(); });
    }
}

bool UdevDeviceEvents::Start() {
    if (wakeFd_ < 0) {
        return false;
    }
    context_ = udev_new();
    if (context_ == nullptr) {
        return false;
    }
    const bool udevd = ::access("/run/udev/control", F_OK) == 0;
    monitor_ = udev_monitor_new_from_netlink(context_, udevd ? "udev" : "kernel");
    if (monitor_ == nullptr) {
        return false;
    }
    udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", "disk");
    udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", "partition");
    return udev_monitor_enable_receiving(monitor_) == 0;
}

void UdevDeviceEvents::Deliver(platform::DeviceChange change) {
    // The listener is copied under the lock and called outside it, so it may call SetListener()
    // without deadlocking on mutex_.
    Listener listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
    }
    if (listener) {
        listener(change);
    }
}

void UdevDeviceEvents::Run() {
    pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // The wake-up is tested before the udev descriptor, so shutdown wins when both are ready.
        if (ready < 0 || (fds[1].revents & POLLIN) != 0) {
            break;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        udev_device* device = udev_monitor_receive_device(monitor_);
        if (device == nullptr) {
            continue;
        }
        const char* action = udev_device_get_action(device);
        const char* type = udev_device_get_devtype(device);
        const bool disk = type != nullptr && std::string_view(type) == "disk";
        // action and type point into the device, so the change is worked out before the unref. A
        // "change" event, or the "add" of a partition, gives none and reaches only onChange.
        const auto change = action && disk ? ChangeOfAction(action) : std::nullopt;
        udev_device_unref(device);
        std::function<void()> onChange;
        {
            std::lock_guard lock(mutex_);
            onChange = onChange_;
        }
        // Runs before the listener, so onChange has finished with an event by the time the
        // listener hears of it.
        if (onChange) {
            onChange();
        }
        if (change) {
            Deliver(*change);
        }
    }
}

} // namespace linuxbackend
