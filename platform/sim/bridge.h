#pragma once
// USB–ATA bridges and the ATA drives behind them (and on SATA ports): INQUIRY
// with the chip tag, the four command dialects, the replies, an ATA task-file
// register set per drive, IDENTIFY DEVICE from the bench's drive.

#include "platform/passthrough.h"
#include "platform/sim/machine.h"

#include <cstdint>
#include <memory>
#include <span>

namespace sim {

// Whether the bridge's misbehaviour (`hang`, `disconnect`) applies to this
// command block: an operation code the bench lists in `misbehaveOn`, or
// when it lists none, a vendor operation code of a dialect the bridge does
// not speak (0xFE without class 0 or 2, 0xDF without class 3): the codes a
// bridge does not know.
bool MisbehavesOn(const BridgeDesc& bridge, std::span<const std::uint8_t> cdb);

// Whether the command block asks IDENTIFY (DEVICE or PACKET DEVICE) through
// any dialect's pass-through: the data `shortData` cuts besides INQUIRY's.
bool IsIdentifyBlock(std::span<const std::uint8_t> cdb);

class BridgeEmulator {
public:
    // Who carries the bridge's transport misbehaviour (hang, disconnect,
    // slow answers, unit attentions, short data, wrong residues, the host's
    // refusal of ATA pass-through): the simulated pass-through, or the
    // device emulator's USB transport, which then asks the bridge only for
    // well-behaved answers.
    enum class Transport { Simulated, UsbEmulator };
    static std::unique_ptr<BridgeEmulator> Create(Machine& machine,
                                                  Transport transport = Transport::Simulated);
    virtual ~BridgeEmulator() = default;
    // A SCSI request to the bridge of a USB disk (INQUIRY, 0xFE, 0x85, 0xDF, …).
    virtual platform::ScsiResult Scsi(const UsbDeviceDesc& device, Disk& disk,
                                      const platform::ScsiRequest& request) = 0;
    // Direct ATA pass-through to a SATA disk's drive.
    virtual platform::AtaResult Ata(Disk& disk, const platform::AtaRequest& request) = 0;
};

} // namespace sim
