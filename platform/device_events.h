#pragma once
// Device arrival and removal. The listener may be called on any thread; the
// window hands the event to its own thread.

#include <functional>

namespace platform {

enum class DeviceChange : unsigned { Arrival = 0x8000, RemoveComplete = 0x8004 };

class DeviceEvents {
public:
    using Listener = std::function<void(DeviceChange)>;
    virtual ~DeviceEvents() = default;
    // Replaces the listener; an empty one stops the notifications.
    virtual void SetListener(Listener listener) = 0;
};

} // namespace platform
