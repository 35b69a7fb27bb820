/*
 * Declares one factory for each platform interface, backed by the MachineImpl the caller passes
 * in; only the pass-through view also needs the bridge emulator. The returned unique_ptr makes the
 * caller the owner of each view.
 */
#pragma once
// The platform views over the machine, built by SimPlatform::Create.

#include "platform/device_events.h"
#include "platform/passthrough.h"
#include "platform/sim/bridge.h"
#include "platform/sim/machine_impl.h"
#include "platform/storage.h"
#include "platform/system.h"

#include <memory>

namespace sim {

std::unique_ptr<platform::Storage> CreateSimStorage(MachineImpl& machine);
std::unique_ptr<platform::PassThrough> CreateSimPassThrough(MachineImpl& machine,
                                                            BridgeEmulator& bridge);
std::unique_ptr<platform::System> CreateSimSystem(MachineImpl& machine);
std::unique_ptr<platform::DeviceEvents> CreateSimDeviceEvents(MachineImpl& machine);

} // namespace sim
