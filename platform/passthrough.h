#pragma once
// SCSI and ATA pass-through to the device under a disk handle.
//
// The engines build every command block themselves; the platform only carries
// it. Both calls block until the device answers or the time-out passes, may be
// called from any thread, and never throw.

#include "platform/types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform {

enum class DataDirection {
    None,        // no data phase; the buffer must be empty
    In,          // data from the device
    Out,         // data to the device
    Unspecified, // the device decides (Win32's SCSI_IOCTL_DATA_UNSPECIFIED)
};

struct ScsiRequest {
    std::span<const std::uint8_t> cdb; // 6..16 bytes
    DataDirection direction = DataDirection::None;
    std::span<std::uint8_t> data; // in or out buffer; its size is the transfer length
    std::uint32_t timeoutSeconds = 0;
    std::uint8_t targetId = 1;
    std::size_t senseLength = 0; // bytes of sense data wanted (0 to 32)
};

struct ScsiResult {
    // The request reached the device and came back (Win32: DeviceIoControl
    // returned non-zero). A completed request may still carry a non-zero
    // SCSI status.
    bool completed = false;
    std::uint8_t scsiStatus = 0;     // 0 GOOD, 2 CHECK CONDITION, ...
    std::vector<std::uint8_t> sense; // at most senseLength bytes
    std::size_t transferred = 0;     // bytes moved in the data phase
    SystemError error;               // why the request did not complete
};

// The ATA task file of one side of a 48-bit command: features (error on
// return), sector count, LBA low, mid, high, device, command (status on
// return), reserved.
using AtaRegisters = std::array<std::uint8_t, 8>;

// Flags of the direct ATA pass-through, as the Win32 ATA_PASS_THROUGH_DIRECT
// defines them (so that the ATA back-end's flag table holds on every system).
inline constexpr std::uint16_t kAtaFlagsDrdyRequired = 0x01;
inline constexpr std::uint16_t kAtaFlagsDataIn = 0x02;
inline constexpr std::uint16_t kAtaFlagsDataOut = 0x04;
inline constexpr std::uint16_t kAtaFlags48Bit = 0x08;
inline constexpr std::uint16_t kAtaFlagsUseDma = 0x10;
inline constexpr std::uint16_t kAtaFlagsNoMultiple = 0x20;

struct AtaRequest {
    std::uint16_t ataFlags = 0;
    AtaRegisters current{};  // input registers
    AtaRegisters previous{}; // high-order input registers of a 48-bit command
    std::span<std::uint8_t> data;
    std::uint32_t timeoutSeconds = 0;
};

struct AtaResult {
    bool completed = false;
    AtaRegisters current{}; // returned registers (error at 0, status at 6)
    AtaRegisters previous{};
    SystemError error;
};

// A request that carries data to the device (direction Out, or an ATA
// request with kAtaFlagsDataOut) is refused while the write fence
// (storage.h) is set to another disk: not completed, error
// kErrorOutsideWriteFence.
class PassThrough {
public:
    virtual ~PassThrough() = default;
    virtual ScsiResult Scsi(Handle handle, const ScsiRequest& request) = 0;
    virtual AtaResult Ata(Handle handle, const AtaRequest& request) = 0;
};

} // namespace platform
