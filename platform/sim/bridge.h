#pragma once
// USB–ATA bridges and the ATA drives behind them (and on SATA ports): INQUIRY
// with the chip tag, the four command dialects, the replies, an ATA task-file
// register set per drive, IDENTIFY DEVICE from the bench's drive.

#include "platform/passthrough.h"
#include "platform/sim/machine.h"

#include <memory>

namespace sim {

class BridgeEmulator {
public:
    static std::unique_ptr<BridgeEmulator> Create(Machine& machine);
    virtual ~BridgeEmulator() = default;
    // A SCSI request to the bridge of a USB disk (INQUIRY, 0xFE, 0x85, 0xDF, …).
    virtual platform::ScsiResult Scsi(const UsbDeviceDesc& device, Disk& disk,
                                      const platform::ScsiRequest& request) = 0;
    // Direct ATA pass-through to a SATA disk's drive.
    virtual platform::AtaResult Ata(Disk& disk, const platform::AtaRequest& request) = 0;
};

} // namespace sim
