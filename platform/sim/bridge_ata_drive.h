#pragma once
// The ATA drive behind a simulated USB–ATA bridge or on a SATA port: a
// task-file register set and the commands the drive answers. IDENTIFY DEVICE
// is built from the bench's model, serial, firmware and logical sector size;
// READ/WRITE SECTORS (EXT) and READ/WRITE DMA (EXT) move blocks of the disk
// image; FLUSH CACHE (EXT) and CHECK POWER MODE succeed; SMART RETURN STATUS,
// READ DATA and READ ATTRIBUTE THRESHOLDS answer from the bench's `smart`
// (a drive without one, or with status "unsupported", "off" or
// "commandFails", aborts them); READ LOG EXT and SMART READ LOG answer the
// log directory and the Device Statistics log when `smart` has
// `deviceStatistics` (SMART READ LOG only while SMART answers); anything
// else is
// aborted (status 0x51, error 0x04) the way a drive refuses a command it does
// not know.

#include "platform/sim/bench.h"
#include "platform/sim/machine.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

// The task file. On input the command registers; after a command the drive's
// answer (error in `featuresOrError`, status in `commandOrStatus`).
struct AtaTaskFile {
    std::uint8_t featuresOrError = 0;
    std::uint8_t sectorCount = 0;
    std::uint8_t lbaLow = 0;
    std::uint8_t lbaMid = 0;
    std::uint8_t lbaHigh = 0;
    std::uint8_t device = 0;
    std::uint8_t commandOrStatus = 0;
    std::uint8_t prevFeatures = 0;
    std::uint8_t prevSectorCount = 0;
    std::uint8_t prevLbaLow = 0;
    std::uint8_t prevLbaMid = 0;
    std::uint8_t prevLbaHigh = 0;

    std::uint8_t status() const { return commandOrStatus; }
    std::uint8_t error() const { return featuresOrError; }
};

// The registers after power-on or a soft reset (the ATA device signature).
AtaTaskFile ResetSignature();

// Where a command's data goes. SMART (0xB0) moves data or not by its
// feature (sub-command).
enum class AtaDataPhase { None, In, Out };
AtaDataPhase DataPhaseOf(std::uint8_t command, std::uint8_t features);

// The 512-byte SMART READ DATA and READ ATTRIBUTE THRESHOLDS structures of
// the bench's SMART description, each with its checksum.
std::vector<std::uint8_t> BuildSmartData(const SmartDesc& smart);
std::vector<std::uint8_t> BuildSmartThresholds(const SmartDesc& smart);

// The pages of log `address` the drive keeps: the log directory (00h), and
// the Device Statistics log (04h) when the bench gives `deviceStatistics`
// (the directory then lists its pages); empty for any other log.
std::vector<std::uint8_t> BuildLog(const SmartDesc& smart, std::uint8_t address);

// The 512 bytes of IDENTIFY DEVICE for the bench's drive on `disk`.
std::vector<std::uint8_t> BuildIdentifyData(const AtaDriveDesc& drive, const Disk& disk);

struct AtaCommandOutcome {
    bool completed = true;       // false: the request never came back
    std::uint32_t errorCode = 0; // why not (an errno value)
    std::size_t transferred = 0; // bytes moved through `data`
};

// Runs the command in `registers` on the drive and leaves the drive's answer
// in them. `data` is the whole data buffer the transport offers for the data
// phase. Faults come from the machine under `faultTarget` ("drive:<id>") with
// the operations "ata:<two lower-case hex digits>" and, for 0xEC, "identify".
AtaCommandOutcome RunAtaCommand(Machine& machine, const std::string& faultTarget,
                                const AtaDriveDesc& drive, Disk& disk, AtaTaskFile& registers,
                                std::span<std::uint8_t> data);

} // namespace sim
