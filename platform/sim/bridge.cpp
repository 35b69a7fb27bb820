// Placeholder until the bridge emulation lands: every request fails.
#include "platform/sim/bridge.h"

namespace sim {
namespace {
class NoBridges final : public BridgeEmulator {
public:
    platform::ScsiResult Scsi(const UsbDeviceSpec&, Disk&, const platform::ScsiRequest&) override {
        return {};
    }
    platform::AtaResult Ata(Disk&, const platform::AtaRequest&) override { return {}; }
};
} // namespace

std::unique_ptr<BridgeEmulator> BridgeEmulator::Create(Machine&) {
    return std::make_unique<NoBridges>();
}

} // namespace sim
