#pragma once
// The SCSI target behind one emulated USB mass-storage device: the same
// bridge, drive and sparse-image models the simulated machine uses (INQUIRY
// with the chip tag, the bridge classes' ATA pass-through and vendor blocks,
// the block commands with the bench's faults), plus what a real bridge
// answers for the kernel's own drivers: TEST UNIT READY, REQUEST SENSE, MODE
// SENSE (6/10), READ CAPACITY (16), SYNCHRONIZE CACHE (10/16), START STOP
// UNIT, PREVENT ALLOW MEDIUM REMOVAL and REPORT LUNS. Every other command
// ends in CHECK CONDITION, ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE.
// Only LUN 0 exists.
//
// A command the models do not complete (a scripted "fail" or "timeout")
// ends in CHECK CONDITION, HARDWARE ERROR, INTERNAL TARGET FAILURE: a kernel
// waiting out a time-out would only slow the tests. A scripted "vanish", and
// the fault target "usb:<device id>" with the operation "command" and the
// kind "vanish" (counted over every command the device receives), unplug the
// device: the command gets no answer.
//
// The bench's misbehaving bridges (docs/bench.md) act here on every command
// the device receives: `unitAttention` (every Nth command), `hang` and
// `disconnect` (the commands sim::MisbehavesOn names), `shortData` (INQUIRY
// and IDENTIFY data cut) and `badResidue`; the USB transport holds a hung
// command's answer, carries the slow answers and the disconnect.

#include "emulator/command_log.h"
#include "platform/passthrough.h"
#include "platform/sim/bench.h"
#include "platform/sim/bridge.h"
#include "platform/sim/machine.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace emu {

struct ScsiCommand {
    std::span<const std::uint8_t> cdb;
    std::uint64_t lun = 0;
    platform::DataDirection direction = platform::DataDirection::None;
    std::span<std::uint8_t> data; // the data-in buffer to fill, or the data-out bytes
};

struct ScsiOutcome {
    std::uint8_t status = 0;         // 0 GOOD, 2 CHECK CONDITION
    std::size_t transferred = 0;     // data bytes moved
    std::vector<std::uint8_t> sense; // for CHECK CONDITION
    bool unplugged = false;          // the device left: no answer at all
    bool hang = false;               // no answer until the host resets the device or gives up
    bool claimsAll = false;          // the residue is to claim every byte moved (`badResidue`)
};

class ScsiTarget {
public:
    ScsiTarget(sim::Machine& machine, sim::BridgeEmulator& bridge, const sim::UsbDeviceDesc& device,
               CommandLog& log);

    ScsiOutcome Execute(const ScsiCommand& command);
    // A command the transport refused before it ran (more data than the
    // device moves): its sense ILLEGAL REQUEST, INVALID FIELD IN CDB becomes
    // the pending sense and is returned.
    const std::vector<std::uint8_t>& RefuseTransfer();
    // The sense data of the last CHECK CONDITION (REQUEST SENSE reads and clears it).
    const std::vector<std::uint8_t>& sense() const { return sense_; }
    const sim::UsbDeviceDesc& device() const { return device_; }
    std::uint64_t commands() const { return commands_; }

    // A device that dropped off by a `disconnect` bridge comes back at this
    // time; the emulator plugs it then and asks again (nullopt: nothing due).
    std::optional<std::chrono::steady_clock::time_point> replugAt() const { return replugAt_; }
    void ClearReplug() { replugAt_.reset(); }
    // The bridge's `slow` delay of every answer.
    std::chrono::milliseconds answerDelay() const;

    // Whether a command transfers data to the device, from the device, or
    // neither (what a UAS target must know before the data phase comes in).
    static platform::DataDirection DirectionOf(std::span<const std::uint8_t> cdb);

private:
    ScsiOutcome Run(const ScsiCommand& command);
    ScsiOutcome Own(const ScsiCommand& command, sim::Disk& disk);
    ScsiOutcome Check(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq = 0);
    ScsiOutcome Good(std::span<std::uint8_t> buffer, const std::vector<std::uint8_t>& reply);

    sim::Machine& machine_;
    sim::BridgeEmulator& bridge_;
    const sim::UsbDeviceDesc& device_;
    CommandLog& log_;
    // The bridge's misbehaviour (bench keys) before and after the answer.
    std::optional<ScsiOutcome> Misbehave(const ScsiCommand& command);
    void CutData(const ScsiCommand& command, ScsiOutcome& outcome) const;

    std::vector<std::uint8_t> sense_;
    std::uint64_t commands_ = 0;
    std::optional<std::chrono::steady_clock::time_point> replugAt_;
};

} // namespace emu
