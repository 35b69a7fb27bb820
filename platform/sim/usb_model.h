#pragma once
// The bench's USB topology and device tree: host controllers, hubs, ports,
// descriptors and strings, driver keys, instance IDs, the device tree above
// every disk with its services and hardware identifiers, the disk-interface
// paths, and the registry values (disk service list, ParentIdPrefix).

#include "platform/device_tree.h"
#include "platform/registry.h"
#include "platform/sim/machine.h"
#include "platform/usb_host.h"

#include <memory>

namespace sim {

class UsbModel : public platform::UsbHost, public platform::DeviceTree, public platform::Registry {
public:
    // Registers its openable names with the machine (Machine::SetUsbNameResolver).
    static std::unique_ptr<UsbModel> Create(Machine& machine);
};

} // namespace sim
