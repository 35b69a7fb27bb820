#pragma once
// The state the Linux backend's interfaces share: the root-prefixed system
// view, the block and device models built from it, and the handle table.

#include "platform/linux/block_model.h"
#include "platform/linux/device_model.h"
#include "platform/linux/handles.h"
#include "platform/linux/sys_root.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace linuxbackend {

class Backend {
public:
    Backend(std::string sysRoot, UsbTakeover takeover);

    const SysRoot& root() const { return root_; }
    HandleTable& handles() { return handles_; }

    // Reads the block devices again (numbers and letters are updated).
    std::shared_ptr<const BlockSnapshot> Blocks();
    // The device tree; rebuilt when `fresh` is set or the last one is older
    // than a second, so that one walk of the tree sees one consistent picture.
    std::shared_ptr<const DeviceSnapshot> Devices(bool fresh);

    // The host path of a device node ("/dev/sdb" under the root).
    std::string DevicePath(const std::string& devNode) const { return root_.Host(devNode); }

    // Counts changes to the block devices (device events, and partition
    // changes made here): open handles read their sysfs numbers again when
    // the count moved since they last did.
    std::uint64_t BlockChanges() const { return blockChanges_.load(std::memory_order_acquire); }
    void NoteBlockChange() { blockChanges_.fetch_add(1, std::memory_order_acq_rel); }

private:
    SysRoot root_;
    BlockModel blocks_;
    DeviceModel devices_;
    HandleTable handles_;
    std::mutex mutex_;
    std::shared_ptr<const DeviceSnapshot> devicesSnapshot_;
    std::chrono::steady_clock::time_point devicesTime_;
    std::atomic<std::uint64_t> blockChanges_{1};
};

// Sets the calling thread's platform error and returns false (for brevity).
bool Fail(int errorNumber);

} // namespace linuxbackend
