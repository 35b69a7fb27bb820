#pragma once
// SCSI and ATA pass-through over SG_IO, and the block-command emulation for
// devices that refuse SG_IO (loop, NVMe, virtio). The request building and
// the status decoding are pure functions so that tests can hold them against
// tables.

#include "platform/passthrough.h"

#include <array>
#include <cstdint>
#include <optional>
#include <scsi/sg.h>
#include <span>
#include <vector>

namespace linuxbackend {

// SG_IO header for a request. Fails (with an errno value in *error) when the
// request cannot be carried: a command block outside 6..16 bytes, a data phase
// with direction None. Time-out: seconds × 1000 ms (0 leaves the driver's
// default). `sense` receives the sense data (up to 32 bytes).
std::optional<sg_io_hdr_t> BuildSgIo(const platform::ScsiRequest& request,
                                     std::span<std::uint8_t> sense, int* error);

// The outcome of an SG_IO call: `ioctlError` is 0 when the ioctl returned 0,
// else its errno. Completed means the ioctl succeeded and the transport
// reported no host or driver error; the SCSI status, the sense bytes (at most
// `senseLength`) and the transferred count come from the header.
platform::ScsiResult DecodeSgIo(const sg_io_hdr_t& header, int ioctlError,
                                std::span<const std::uint8_t> sense, std::size_t senseLength);

// Sends a SCSI request with SG_IO on the descriptor.
platform::ScsiResult RunSgIo(int fd, const platform::ScsiRequest& request);

// ATA PASS-THROUGH (16) for an ATA request (check condition asked for, so the
// device returns its registers).
std::array<std::uint8_t, 16> BuildAtaPassThrough16(const platform::AtaRequest& request);
platform::DataDirection AtaDirection(const platform::AtaRequest& request);
// The registers of an ATA Status Return descriptor (descriptor-format sense)
// or of the fixed-format sense fields; false when the sense carries none.
bool DecodeAtaRegisters(std::span<const std::uint8_t> sense, platform::AtaRegisters& current,
                        platform::AtaRegisters& previous);
// The ATA outcome of a SCSI result of ATA PASS-THROUGH (16).
platform::AtaResult DecodeAtaResult(const platform::ScsiResult& scsi);

// Block commands on a device that SG_IO does not reach: READ CAPACITY (10)
// and (16), READ (10)/(16), WRITE (10)/(16), VERIFY (10)/(16) without byte
// check, TEST UNIT READY and SYNCHRONIZE CACHE (10), carried out with
// positioned I/O on `fd` (opened with O_DIRECT). Other command blocks: not
// completed, `refusal` as the error.
struct EmulatedDevice {
    int fd = -1;
    std::uint64_t sizeBytes = 0;
    std::uint32_t blockSize = 512;
};
bool IsEmulatedCommand(std::span<const std::uint8_t> cdb);
platform::ScsiResult EmulateBlockCommand(const EmulatedDevice& device,
                                         const platform::ScsiRequest& request, int refusal);

// The logical blocks a write-type command block writes, when it is one.
struct BlockRange {
    std::uint64_t lba = 0;
    std::uint64_t count = 0;
};
std::optional<BlockRange> WrittenBlocks(std::span<const std::uint8_t> cdb);

// The sense key of fixed- or descriptor-format sense data (0 when none).
std::uint8_t SenseKey(std::span<const std::uint8_t> sense);

// Fixed-format sense data of a failed command (key, ASC, ASCQ).
std::vector<std::uint8_t> FixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);

// An aligned buffer kept between calls (reading a range again and again
// without touching fresh pages every time).
class AlignedScratch {
public:
    AlignedScratch() = default;
    ~AlignedScratch();
    AlignedScratch(const AlignedScratch&) = delete;
    AlignedScratch& operator=(const AlignedScratch&) = delete;
    // At least `bytes` bytes aligned for O_DIRECT; null when out of memory.
    std::uint8_t* Get(std::size_t bytes);

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Reads a byte range in pieces of at most `piece` bytes and throws the data
// away: the fallback of VERIFY. False with errno set at the first failure.
bool ReadRange(int fd, std::uint64_t offset, std::uint64_t bytes, AlignedScratch& scratch,
               std::size_t piece);

// Positioned reads and writes with O_DIRECT through an aligned bounce buffer
// when the caller's buffer is not aligned; false with errno set on failure.
bool DirectRead(int fd, std::uint64_t offset, std::span<std::uint8_t> out);
bool DirectWrite(int fd, std::uint64_t offset, std::span<const std::uint8_t> data);

} // namespace linuxbackend
