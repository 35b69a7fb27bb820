#pragma once
// The platform: one object per process that gives the engines the system.
// The program installs one at start-up (Linux backend or simulated machine);
// tests install a fresh simulated one per test. Engines reach it only through
// platform::Current().

#include "platform/device_events.h"
#include "platform/device_tree.h"
#include "platform/message_box.h"
#include "platform/passthrough.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/system.h"
#include "platform/usb_host.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace platform {

class Platform {
public:
    virtual ~Platform() = default;
    virtual Storage& storage() = 0;
    virtual PassThrough& passThrough() = 0;
    virtual DeviceTree& deviceTree() = 0;
    virtual UsbHost& usbHost() = 0;
    virtual Registry& registry() = 0;
    virtual System& system() = 0;
    virtual DeviceEvents& deviceEvents() = 0;

    // Message boxes go to whichever implementation was set last (the window's,
    // or a script's). Without one, every box is answered OK (or Yes).
    MessageBoxes& messageBoxes();
    void SetMessageBoxes(std::shared_ptr<MessageBoxes> boxes);

private:
    std::mutex boxesMutex_;
    std::shared_ptr<MessageBoxes> boxes_; // kept alive while installed
};

// Installs the process's platform, replacing the previous one; nullptr
// uninstalls it.
void Install(std::shared_ptr<Platform> platform);
// The installed platform. Calling it before Install is a programming error
// and aborts.
Platform& Current();
bool IsInstalled();

// The calling thread's last system error, set by the backends on failure (the
// role of Win32's GetLastError).
std::uint32_t LastError();
void SetLastError(std::uint32_t code);

} // namespace platform
