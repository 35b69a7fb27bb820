#include "platform/linux/scsi_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

namespace linuxbackend {

namespace {

constexpr std::uint8_t kStatusGood = 0x00;
constexpr unsigned kDriverSense = 0x08; // sense data came with the status: no error
constexpr unsigned kDriverTimeout = 0x06;
constexpr std::uint8_t kStatusCheckCondition = 0x02;
constexpr std::uint8_t kSenseIllegalRequest = 0x05;
constexpr std::uint8_t kSenseMediumError = 0x03;
constexpr std::size_t kDirectAlignment = 4096;
constexpr std::size_t kBounceBytes = 1 << 20;

std::uint64_t Be(std::span<const std::uint8_t> bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
    }
    return value;
}

void PutBe(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};

std::unique_ptr<std::uint8_t, FreeDeleter> AlignedBuffer(std::size_t bytes) {
    void* pointer = nullptr;
    if (::posix_memalign(&pointer, kDirectAlignment, bytes) != 0) {
        return nullptr;
    }
    return std::unique_ptr<std::uint8_t, FreeDeleter>(static_cast<std::uint8_t*>(pointer));
}

bool IsAligned(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer) % kDirectAlignment == 0;
}

bool FullRead(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got =
            ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            errno = EIO; // past the end of the device
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool FullWrite(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t put =
            ::pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            if (put == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

int HostStatusError(unsigned host) {
    switch (host) {
    case 0x01: // DID_NO_CONNECT
    case 0x04: // DID_BAD_TARGET
        return ENODEV;
    case 0x02: // DID_BUS_BUSY
        return EBUSY;
    case 0x03: // DID_TIME_OUT
        return ETIMEDOUT;
    default:
        return EIO;
    }
}

// Whether every byte is zero: the first byte is, and each byte equals the one
// before it (memcmp compares a whole piece many bytes at a time).
bool AllZero(std::span<const std::uint8_t> data) {
    return data.empty() ||
           (data[0] == 0 && std::memcmp(data.data(), data.data() + 1, data.size() - 1) == 0);
}

platform::ScsiResult Good(std::size_t transferred) {
    platform::ScsiResult result;
    result.completed = true;
    result.scsiStatus = kStatusGood;
    result.transferred = transferred;
    return result;
}

platform::ScsiResult Check(const platform::ScsiRequest& request, std::uint8_t key, std::uint8_t asc,
                           std::uint8_t ascq) {
    platform::ScsiResult result;
    result.completed = true;
    result.scsiStatus = kStatusCheckCondition;
    std::vector<std::uint8_t> sense = FixedSense(key, asc, ascq);
    sense.resize(std::min(sense.size(), std::min<std::size_t>(request.senseLength, 32)));
    result.sense = std::move(sense);
    return result;
}

} // namespace

std::uint8_t SenseKey(std::span<const std::uint8_t> sense) {
    if (sense.size() < 2) {
        return 0;
    }
    const std::uint8_t format = sense[0] & 0x7F;
    if (format == 0x72 || format == 0x73) {
        return sense[1] & 0x0F;
    }
    return sense.size() > 2 ? (sense[2] & 0x0F) : 0;
}

std::vector<std::uint8_t> FixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    std::vector<std::uint8_t> sense(18, 0);
    sense[0] = 0x70;
    sense[2] = key & 0x0F;
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
    return sense;
}

std::optional<sg_io_hdr_t> BuildSgIo(const platform::ScsiRequest& request,
                                     std::span<std::uint8_t> sense, int* error) {
    if (request.cdb.size() < 6 || request.cdb.size() > 16) {
        *error = EINVAL;
        return std::nullopt;
    }
    if (request.data.size() > std::numeric_limits<unsigned int>::max()) {
        *error = EINVAL;
        return std::nullopt;
    }
    sg_io_hdr_t header{};
    header.interface_id = 'S';
    switch (request.direction) {
    case platform::DataDirection::None:
        if (!request.data.empty()) {
            *error = EINVAL;
            return std::nullopt;
        }
        header.dxfer_direction = SG_DXFER_NONE;
        break;
    case platform::DataDirection::In:
        header.dxfer_direction = request.data.empty() ? SG_DXFER_NONE : SG_DXFER_FROM_DEV;
        break;
    case platform::DataDirection::Out:
        header.dxfer_direction = request.data.empty() ? SG_DXFER_NONE : SG_DXFER_TO_DEV;
        break;
    case platform::DataDirection::Unspecified:
        // The device decides: the buffer goes to the kernel first and comes
        // back with whatever the device sent.
        header.dxfer_direction = request.data.empty() ? SG_DXFER_NONE : SG_DXFER_TO_FROM_DEV;
        break;
    }
    header.cmd_len = static_cast<unsigned char>(request.cdb.size());
    header.cmdp = const_cast<unsigned char*>(request.cdb.data());
    header.dxfer_len = static_cast<unsigned int>(request.data.size());
    header.dxferp = request.data.empty() ? nullptr : request.data.data();
    header.mx_sb_len = static_cast<unsigned char>(std::min<std::size_t>(sense.size(), 255));
    header.sbp = sense.data();
    const std::uint64_t milliseconds = static_cast<std::uint64_t>(request.timeoutSeconds) * 1000;
    header.timeout = static_cast<unsigned int>(
        std::min<std::uint64_t>(milliseconds, std::numeric_limits<unsigned int>::max()));
    return header;
}

platform::ScsiResult DecodeSgIo(const sg_io_hdr_t& header, int ioctlError,
                                std::span<const std::uint8_t> sense, std::size_t senseLength) {
    platform::ScsiResult result;
    if (ioctlError != 0) {
        result.error.code = static_cast<std::uint32_t>(ioctlError);
        return result;
    }
    // A command that ran its whole time-out was aborted by the kernel, which
    // then recovered the device (an abort, a reset): whatever status it ends
    // with (a bulk-only device shows DID_TIME_OUT, a UAS device the status of
    // the reset that ended it), it went unanswered.
    if (header.timeout != 0 && header.duration >= header.timeout) {
        result.error.code = ETIMEDOUT;
        return result;
    }
    const unsigned driver = header.driver_status & 0x0F;
    if (header.host_status != 0 || (driver != 0 && driver != kDriverSense)) {
        result.error.code = static_cast<std::uint32_t>(
            header.host_status != 0 ? HostStatusError(header.host_status)
                                    : (driver == kDriverTimeout ? ETIMEDOUT : EIO));
        return result;
    }
    result.completed = true;
    result.scsiStatus = header.status;
    const std::size_t senseBytes =
        std::min({static_cast<std::size_t>(header.sb_len_wr), senseLength, sense.size()});
    result.sense.assign(sense.begin(), sense.begin() + static_cast<std::ptrdiff_t>(senseBytes));
    const long moved = static_cast<long>(header.dxfer_len) - std::max(0, header.resid);
    result.transferred = moved > 0 ? static_cast<std::size_t>(moved) : 0;
    return result;
}

platform::ScsiResult RunSgIo(int fd, const platform::ScsiRequest& request) {
    std::array<std::uint8_t, 32> sense{};
    int error = 0;
    auto header = BuildSgIo(request, sense, &error);
    if (!header) {
        platform::ScsiResult result;
        result.error.code = static_cast<std::uint32_t>(error);
        return result;
    }
    int ioctlError = 0;
    while (::ioctl(fd, SG_IO, &*header) != 0) {
        if (errno != EINTR) {
            ioctlError = errno;
            break;
        }
    }
    return DecodeSgIo(*header, ioctlError, sense, std::min<std::size_t>(request.senseLength, 32));
}

platform::DataDirection AtaDirection(const platform::AtaRequest& request) {
    if (request.data.empty()) {
        return platform::DataDirection::None;
    }
    if (request.ataFlags & platform::kAtaFlagsDataIn) {
        return platform::DataDirection::In;
    }
    if (request.ataFlags & platform::kAtaFlagsDataOut) {
        return platform::DataDirection::Out;
    }
    return platform::DataDirection::None;
}

std::array<std::uint8_t, 16> BuildAtaPassThrough16(const platform::AtaRequest& request) {
    const platform::DataDirection direction = AtaDirection(request);
    const bool dma = (request.ataFlags & platform::kAtaFlagsUseDma) != 0;
    const bool extend = (request.ataFlags & platform::kAtaFlags48Bit) != 0;
    std::uint8_t protocol = 3; // non-data
    if (direction == platform::DataDirection::In) {
        protocol = dma ? 6 : 4; // DMA or PIO data-in
    } else if (direction == platform::DataDirection::Out) {
        protocol = dma ? 6 : 5; // DMA or PIO data-out
    }
    std::array<std::uint8_t, 16> cdb{};
    cdb[0] = 0x85;
    cdb[1] = static_cast<std::uint8_t>((protocol << 1) | (extend ? 1 : 0));
    std::uint8_t flags = 0x20; // CK_COND: return the registers
    if (direction != platform::DataDirection::None) {
        flags |= 0x04 | 0x02; // length in blocks, taken from the sector count
        if (direction == platform::DataDirection::In) {
            flags |= 0x08;
        }
    }
    cdb[2] = flags;
    const platform::AtaRegisters& cur = request.current;
    const platform::AtaRegisters& prev = request.previous;
    cdb[3] = extend ? prev[0] : 0; // features 15:8
    cdb[4] = cur[0];               // features 7:0
    cdb[5] = extend ? prev[1] : 0; // sector count 15:8
    cdb[6] = cur[1];
    cdb[7] = extend ? prev[2] : 0;  // LBA 31:24
    cdb[8] = cur[2];                // LBA 7:0
    cdb[9] = extend ? prev[3] : 0;  // LBA 39:32
    cdb[10] = cur[3];               // LBA 15:8
    cdb[11] = extend ? prev[4] : 0; // LBA 47:40
    cdb[12] = cur[4];               // LBA 23:16
    cdb[13] = cur[5];               // device
    cdb[14] = cur[6];               // command
    cdb[15] = 0;
    return cdb;
}

bool DecodeAtaRegisters(std::span<const std::uint8_t> sense, platform::AtaRegisters& current,
                        platform::AtaRegisters& previous) {
    if (sense.size() < 8) {
        return false;
    }
    const std::uint8_t format = sense[0] & 0x7F;
    if (format == 0x72 || format == 0x73) {
        const std::size_t end = std::min<std::size_t>(sense.size(), 8u + sense[7]);
        std::size_t at = 8;
        while (at + 2 <= end) {
            const std::uint8_t code = sense[at];
            const std::size_t length = 2u + sense[at + 1];
            if (at + length > end) {
                break;
            }
            if (code == 0x09 && length >= 14) {
                const auto d = sense.subspan(at, 14);
                current = {d[3], d[5], d[7], d[9], d[11], d[12], d[13], 0};
                previous = {0, d[4], d[6], d[8], d[10], 0, 0, 0};
                return true;
            }
            at += length;
        }
        return false;
    }
    if ((format == 0x70 || format == 0x71) && sense.size() >= 14) {
        const bool valid = (sense[0] & 0x80) != 0;
        const bool passThroughInfo = sense[12] == 0x00 && sense[13] == 0x1D;
        if (!valid && !passThroughInfo) {
            return false;
        }
        current = {sense[3], sense[6], sense[9], sense[10], sense[11], sense[5], sense[4], 0};
        previous = {};
        return true;
    }
    return false;
}

platform::AtaResult DecodeAtaResult(const platform::ScsiResult& scsi) {
    platform::AtaResult result;
    if (!scsi.completed) {
        result.error = scsi.error;
        return result;
    }
    const bool registers = DecodeAtaRegisters(scsi.sense, result.current, result.previous);
    if (scsi.scsiStatus == kStatusGood) {
        result.completed = true;
        if (!registers) {
            // The device ran the command without error and sent no
            // registers: ready, no error.
            result.current = {0, 0, 0, 0, 0, 0, 0x50, 0};
        }
        return result;
    }
    if (scsi.scsiStatus == kStatusCheckCondition && registers) {
        result.completed = true;
        return result;
    }
    // The pass-through itself was refused or failed: the ATA command never ran.
    result.error.code =
        static_cast<std::uint32_t>(SenseKey(scsi.sense) == kSenseIllegalRequest ? EOPNOTSUPP : EIO);
    return result;
}

std::optional<BlockRange> WrittenBlocks(std::span<const std::uint8_t> cdb) {
    if (cdb.empty()) {
        return std::nullopt;
    }
    switch (cdb[0]) {
    case 0x0A: // WRITE (6)
        if (cdb.size() < 6) {
            return BlockRange{0, std::numeric_limits<std::uint64_t>::max()};
        }
        return BlockRange{Be(cdb, 1, 3) & 0x1FFFFF, cdb[4] == 0 ? 256u : cdb[4]};
    case 0x2A: // WRITE (10)
    case 0x2E: // WRITE AND VERIFY (10)
    case 0x41: // WRITE SAME (10)
        if (cdb.size() < 10) {
            return BlockRange{0, std::numeric_limits<std::uint64_t>::max()};
        }
        return BlockRange{Be(cdb, 2, 4), Be(cdb, 7, 2)};
    case 0xAA: // WRITE (12)
    case 0xAE: // WRITE AND VERIFY (12)
        if (cdb.size() < 12) {
            return BlockRange{0, std::numeric_limits<std::uint64_t>::max()};
        }
        return BlockRange{Be(cdb, 2, 4), Be(cdb, 6, 4)};
    case 0x8A: // WRITE (16)
    case 0x8E: // WRITE AND VERIFY (16)
    case 0x93: // WRITE SAME (16)
        if (cdb.size() < 16) {
            return BlockRange{0, std::numeric_limits<std::uint64_t>::max()};
        }
        return BlockRange{Be(cdb, 2, 8), Be(cdb, 10, 4)};
    default:
        return std::nullopt;
    }
}

bool IsEmulatedCommand(std::span<const std::uint8_t> cdb) {
    if (cdb.empty()) {
        return false;
    }
    switch (cdb[0]) {
    case 0x00: // TEST UNIT READY
    case 0x25: // READ CAPACITY (10)
    case 0x28: // READ (10)
    case 0x2A: // WRITE (10)
    case 0x2F: // VERIFY (10)
    case 0x35: // SYNCHRONIZE CACHE (10)
    case 0x88: // READ (16)
    case 0x8A: // WRITE (16)
    case 0x8F: // VERIFY (16)
        return true;
    case 0x9E: // SERVICE ACTION IN: READ CAPACITY (16)
        return cdb.size() >= 2 && (cdb[1] & 0x1F) == 0x10;
    default:
        return false;
    }
}

platform::ScsiResult EmulateBlockCommand(const EmulatedDevice& device,
                                         const platform::ScsiRequest& request, int refusal) {
    const auto cdb = request.cdb;
    if (!IsEmulatedCommand(cdb)) {
        platform::ScsiResult refused;
        refused.error.code = static_cast<std::uint32_t>(refusal);
        return refused;
    }
    const std::uint64_t blocks = device.blockSize ? device.sizeBytes / device.blockSize : 0;
    const std::uint8_t opcode = cdb[0];
    const bool sixteen = opcode == 0x88 || opcode == 0x8A || opcode == 0x8F || opcode == 0x9E;
    if (cdb.size() < (sixteen ? 16u : opcode == 0x00 ? 6u : 10u)) {
        return Check(request, kSenseIllegalRequest, 0x24, 0x00); // invalid field in CDB
    }
    const bool wantsIn = request.direction == platform::DataDirection::In ||
                         request.direction == platform::DataDirection::Unspecified;
    const bool wantsOut = request.direction == platform::DataDirection::Out ||
                          request.direction == platform::DataDirection::Unspecified;

    switch (opcode) {
    case 0x00:
        return Good(0);
    case 0x35:
        if (::fdatasync(device.fd) != 0) {
            return Check(request, kSenseMediumError, 0x0C, 0x00);
        }
        return Good(0);
    case 0x25: {
        if (!wantsIn || request.data.size() < 8) {
            return Check(request, kSenseIllegalRequest, 0x24, 0x00);
        }
        const std::uint64_t last = blocks ? blocks - 1 : 0;
        std::fill(request.data.begin(), request.data.end(), 0);
        PutBe(request.data, 0, std::min<std::uint64_t>(last, 0xFFFFFFFFULL), 4);
        PutBe(request.data, 4, device.blockSize, 4);
        return Good(8);
    }
    case 0x9E: {
        const std::size_t wanted = std::min<std::size_t>(request.data.size(), Be(cdb, 10, 4));
        if (!wantsIn || wanted == 0) {
            return Check(request, kSenseIllegalRequest, 0x24, 0x00);
        }
        std::array<std::uint8_t, 32> reply{};
        PutBe(reply, 0, blocks ? blocks - 1 : 0, 8);
        PutBe(reply, 8, device.blockSize, 4);
        const std::size_t copied = std::min(wanted, reply.size());
        std::copy(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(copied),
                  request.data.begin());
        return Good(copied);
    }
    default:
        break;
    }

    // Transfers and verification.
    const std::uint64_t lba = sixteen ? Be(cdb, 2, 8) : Be(cdb, 2, 4);
    const std::uint64_t count = sixteen ? Be(cdb, 10, 4) : Be(cdb, 7, 2);
    if (lba > blocks || count > blocks - lba) {
        return Check(request, kSenseIllegalRequest, 0x21, 0x00); // LBA out of range
    }
    const std::uint64_t offset = lba * device.blockSize;
    const std::uint64_t bytes = count * device.blockSize;
    if (opcode == 0x2F || opcode == 0x8F) {
        if (cdb[1] & 0x06) {
            return Check(request, kSenseIllegalRequest, 0x24, 0x00); // byte check not offered
        }
        AlignedScratch scratch;
        if (!ReadRange(device.fd, offset, bytes, scratch, kBounceBytes)) {
            return Check(request, kSenseMediumError, 0x11, 0x00); // unrecovered read error
        }
        return Good(0);
    }
    if (request.data.size() < bytes) {
        return Check(request, kSenseIllegalRequest, 0x24, 0x00);
    }
    const auto span = request.data.first(static_cast<std::size_t>(bytes));
    if (opcode == 0x28 || opcode == 0x88) {
        if (!wantsIn) {
            return Check(request, kSenseIllegalRequest, 0x24, 0x00);
        }
        if (!DirectRead(device.fd, offset, span)) {
            return Check(request, kSenseMediumError, 0x11, 0x00);
        }
        return Good(span.size());
    }
    if (!wantsOut) {
        return Check(request, kSenseIllegalRequest, 0x24, 0x00);
    }
    if (AllZero(span)) {
        // Zeros go down as a write-zeroes request (loop: a hole or an
        // unwritten extent; NVMe and virtio: their Write Zeroes command):
        // the blocks read back as zeros, as after writing them one by one.
        std::uint64_t range[2] = {offset, bytes};
        if (::ioctl(device.fd, BLKZEROOUT, range) == 0) {
            return Good(span.size());
        }
        if (errno != EOPNOTSUPP && errno != ENOTTY && errno != EINVAL) {
            return Check(request, kSenseMediumError, 0x0C, 0x00);
        }
    }
    if (!DirectWrite(device.fd, offset, span)) {
        return Check(request, kSenseMediumError, 0x0C, 0x00); // write error
    }
    return Good(span.size());
}

AlignedScratch::~AlignedScratch() {
    std::free(data_);
}

std::uint8_t* AlignedScratch::Get(std::size_t bytes) {
    if (bytes <= size_ && data_ != nullptr) {
        return data_;
    }
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    void* pointer = nullptr;
    if (::posix_memalign(&pointer, kDirectAlignment, bytes) != 0) {
        return nullptr;
    }
    data_ = static_cast<std::uint8_t*>(pointer);
    size_ = bytes;
    return data_;
}

bool ReadRange(int fd, std::uint64_t offset, std::uint64_t bytes, AlignedScratch& scratch,
               std::size_t piece) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(piece, bytes));
    std::uint8_t* buffer = scratch.Get(std::max<std::size_t>(size, 512));
    if (buffer == nullptr) {
        errno = ENOMEM;
        return false;
    }
    for (std::uint64_t done = 0; done < bytes;) {
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes - done));
        if (!FullRead(fd, offset + done, buffer, length)) {
            return false;
        }
        done += length;
    }
    return true;
}

bool DirectRead(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    if (IsAligned(out.data()) && out.size() % 512 == 0) {
        return FullRead(fd, offset, out.data(), out.size());
    }
    auto bounce = AlignedBuffer(kBounceBytes);
    if (!bounce) {
        errno = ENOMEM;
        return false;
    }
    for (std::size_t done = 0; done < out.size();) {
        const std::size_t piece = std::min(kBounceBytes, out.size() - done);
        const std::size_t rounded = (piece + 511) / 512 * 512;
        if (!FullRead(fd, offset + done, bounce.get(), rounded)) {
            return false;
        }
        std::memcpy(out.data() + done, bounce.get(), piece);
        done += piece;
    }
    return true;
}

bool DirectWrite(int fd, std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (IsAligned(data.data()) && data.size() % 512 == 0) {
        return FullWrite(fd, offset, data.data(), data.size());
    }
    if (data.size() % 512 != 0) {
        errno = EINVAL; // whole sectors only
        return false;
    }
    auto bounce = AlignedBuffer(kBounceBytes);
    if (!bounce) {
        errno = ENOMEM;
        return false;
    }
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t piece = std::min(kBounceBytes, data.size() - done);
        std::memcpy(bounce.get(), data.data() + done, piece);
        if (!FullWrite(fd, offset + done, bounce.get(), piece)) {
            return false;
        }
        done += piece;
    }
    return true;
}

} // namespace linuxbackend
