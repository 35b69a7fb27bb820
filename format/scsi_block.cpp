#include "format/scsi_block.h"

#include "format/format_stop.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr std::uint64_t kLast32BitLba = 0xFFFFFFFFull;

void PutBigEndian32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

ScsiCdb10 BuildTransfer10Cdb(std::uint8_t opcode, std::uint32_t lba, std::uint16_t blocks) {
    ScsiCdb10 cdb{};
    cdb[0] = opcode;
    PutBigEndian32(&cdb[2], lba);
    cdb[7] = static_cast<std::uint8_t>(blocks >> 8);
    cdb[8] = static_cast<std::uint8_t>(blocks);
    return cdb;
}

// One pass-through request with this part's fixed fields; done only when it
// completed with status GOOD.
bool SendBlockCommand(platform::Handle handle, const ScsiCdb10& cdb,
                      platform::DataDirection direction, std::span<std::uint8_t> data) {
    platform::ScsiRequest request;
    request.cdb = cdb;
    request.direction = direction;
    request.data = data;
    request.timeoutSeconds = kScsiBlockTimeoutSeconds;
    request.targetId = kScsiBlockTargetId;
    request.senseLength = 0;
    const platform::ScsiResult result = platform::Current().passThrough().Scsi(handle, request);
    return result.completed && result.scsiStatus == 0;
}

// The number of whole blocks a transfer moves, or 0 when it cannot be sent
// as one 10-byte command at that address.
std::uint32_t TransferBlocks(std::uint64_t lba, std::size_t bytes, std::uint32_t blockLength) {
    if (blockLength == 0) {
        return 0;
    }
    const std::uint64_t blocks = bytes / blockLength;
    if (blocks == 0 || blocks > kMaxBlocksPerCommand || lba + blocks - 1 > kLast32BitLba) {
        return 0;
    }
    return static_cast<std::uint32_t>(blocks);
}

// All bytes zero: the first is zero and every byte equals the one before it
// (one memcmp, which the C library does many bytes at a time).
bool AllZero(std::span<const std::uint8_t> bytes) {
    return bytes.empty() ||
           (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

} // namespace

ScsiCdb10 BuildReadCapacity10Cdb() {
    ScsiCdb10 cdb{};
    cdb[0] = kScsiReadCapacity10;
    return cdb;
}

ScsiCdb10 BuildRead10Cdb(std::uint32_t lba, std::uint16_t blocks) {
    return BuildTransfer10Cdb(kScsiRead10, lba, blocks);
}

ScsiCdb10 BuildWrite10Cdb(std::uint32_t lba, std::uint16_t blocks) {
    return BuildTransfer10Cdb(kScsiWrite10, lba, blocks);
}

std::uint32_t scsi_read_capacity(platform::Handle handle) {
    std::array<std::uint8_t, 8> reply{};
    if (!SendBlockCommand(handle, BuildReadCapacity10Cdb(), platform::DataDirection::In, reply)) {
        return kDefaultBlockLength;
    }
    const std::uint32_t length = (std::uint32_t{reply[4]} << 24) | (std::uint32_t{reply[5]} << 16) |
                                 (std::uint32_t{reply[6]} << 8) | std::uint32_t{reply[7]};
    return length == 0 ? kDefaultBlockLength : length;
}

bool scsi_read_10(platform::Handle handle, std::uint64_t lba, std::span<std::uint8_t> buffer,
                  std::uint32_t blockLength) {
    const std::uint32_t blocks = TransferBlocks(lba, buffer.size(), blockLength);
    if (blocks == 0) {
        return false;
    }
    const auto cdb =
        BuildRead10Cdb(static_cast<std::uint32_t>(lba), static_cast<std::uint16_t>(blocks));
    return SendBlockCommand(handle, cdb, platform::DataDirection::In,
                            buffer.first(std::size_t{blocks} * blockLength));
}

bool scsi_write_10(platform::Handle handle, std::uint64_t lba, std::span<const std::uint8_t> buffer,
                   std::uint32_t blockLength) {
    const std::uint32_t blocks = TransferBlocks(lba, buffer.size(), blockLength);
    if (blocks == 0) {
        return false;
    }
    const auto cdb =
        BuildWrite10Cdb(static_cast<std::uint32_t>(lba), static_cast<std::uint16_t>(blocks));
    // The request type carries one mutable buffer for both directions; an
    // outgoing transfer only reads it.
    std::span<std::uint8_t> out(const_cast<std::uint8_t*>(buffer.data()),
                                std::size_t{blocks} * blockLength);
    return SendBlockCommand(handle, cdb, platform::DataDirection::Out, out);
}

bool write_sector_LBA(platform::Handle handle, std::span<const std::uint8_t> sectorImage,
                      std::uint32_t bytesPerSector, std::uint64_t lba, std::uint32_t blockLength) {
    if (blockLength == 0 || sectorImage.size() < bytesPerSector) {
        return false;
    }
    if (blockLength <= 512) {
        if (sectorImage.size() < blockLength) {
            return false;
        }
        return scsi_write_10(handle, lba, sectorImage.first(blockLength), blockLength);
    }
    std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[blockLength]());
    if (!block) {
        return false;
    }
    std::memcpy(block.get(), sectorImage.data(), std::min(bytesPerSector, blockLength));
    return scsi_write_10(handle, lba, std::span<const std::uint8_t>(block.get(), blockLength),
                         blockLength);
}

namespace {

// A zero-filled buffer aligned to a memory page.
class AlignedBuffer {
public:
    static constexpr std::align_val_t kAlignment{4096};
    explicit AlignedBuffer(std::size_t bytes)
        : data_(static_cast<std::uint8_t*>(::operator new(bytes, kAlignment, std::nothrow))) {
        if (data_ != nullptr) {
            std::memset(data_, 0, bytes);
        }
    }
    ~AlignedBuffer() { ::operator delete(data_, kAlignment); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    explicit operator bool() const { return data_ != nullptr; }
    std::uint8_t* get() const { return data_; }

private:
    std::uint8_t* data_;
};

} // namespace

bool zero_sectors_LBA(platform::Handle handle, std::uint64_t sectorCount, std::uint64_t firstLba) {
    if (sectorCount == 0) {
        return false;
    }
    const std::uint32_t blockLength = scsi_read_capacity(handle);
    const std::uint32_t pieceBlocks = kZeroPieceBytes / blockLength;
    if (pieceBlocks == 0) {
        return false;
    }
    const std::size_t bufferBytes = std::size_t{pieceBlocks} * blockLength;
    // Page-aligned, so that systems which carry the commands out with direct
    // block I/O can read back into it without a bounce buffer.
    const AlignedBuffer buffer(bufferBytes);
    if (!buffer) {
        return false;
    }
    // The buffer holds what the previous piece read back; it was checked to
    // be all zero, so every write sends zeros.
    for (std::uint64_t done = 0; done < sectorCount;) {
        // A stop ends the clearing between pieces; a single piece is never
        // cut short.
        if (done > 0 && FormatStopRequested()) {
            return false;
        }
        const std::uint64_t n = std::min<std::uint64_t>(sectorCount - done, pieceBlocks);
        const std::span<std::uint8_t> piece(buffer.get(),
                                            static_cast<std::size_t>(n) * blockLength);
        const std::uint64_t lba = firstLba + done;
        if (!scsi_write_10(handle, lba, piece, blockLength) ||
            !scsi_read_10(handle, lba, piece, blockLength) || !AllZero(piece)) {
            return false;
        }
        done += n;
    }
    return true;
}
