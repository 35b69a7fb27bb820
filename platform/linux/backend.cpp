/*
 * Joins the block and device models over one system root and reuses the last device snapshot for
 * up to a second unless a fresh one is asked for.
 */
#include "platform/linux/backend.h"

#include "platform/platform.h"

namespace linuxbackend {

Backend::Backend(std::string sysRoot, UsbTakeover takeover)
    : root_(std::move(sysRoot)), blocks_(root_, std::move(takeover)), devices_(root_) {}

std::shared_ptr<const BlockSnapshot> Backend::Blocks() {
    return blocks_.Scan();
}

std::shared_ptr<const DeviceSnapshot> Backend::Devices(bool fresh) {
    std::lock_guard lock(mutex_);
    // Taken before the rebuild, so a snapshot's age counts the time spent building it.
    const auto now = std::chrono::steady_clock::now();
    if (fresh || !devicesSnapshot_ || now - devicesTime_ > std::chrono::seconds(1)) {
        devicesSnapshot_ = devices_.Build(blocks_.Scan());
        devicesTime_ = now;
    }
    return devicesSnapshot_;
}

bool Fail(int errorNumber) {
    platform::SetLastError(static_cast<std::uint32_t>(errorNumber));
    return false;
}

} // namespace linuxbackend
