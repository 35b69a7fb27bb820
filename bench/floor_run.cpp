/*
 * Clears a range of blocks piece by piece, reads each piece back and checks it for zeros. RunFloor
 * uses BLKZEROOUT and pread on one exclusively opened device; RunScsiFloor sends SCSI commands to
 * the disk through Transfer10 while it holds the volume. Both check the sizes before opening
 * anything and stop at the first failure with the reason in error. Since ok and seconds are set
 * only at the end, a failed run keeps the pieces and commands counted so far, with seconds at 0.
 */
#include "bench/floor_run.h"

#include "platform/linux/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tarvo_bench {

namespace {

using linuxbackend::UniqueFd;

// Frees the posix_memalign buffer on every way out of a run. It must not be copied, or the memory
// would be freed twice.
struct Aligned {
    void* data = nullptr;
    ~Aligned() { std::free(data); }
};

// Reads errno, so call it before anything else can change that.
std::string Why(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Why an exclusive open of `device` failed.
std::string OpenRefusal(const std::string& device) {
    if (errno == EBUSY) {
        return device + " is in use (mounted, or held by another program); nothing is written "
                        "there";
    }
    return Why(("open " + device).c_str());
}

double SecondsSince(std::chrono::steady_clock::time_point begin) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

bool AllZero(const unsigned char* bytes, std::size_t length) {
    // Comparing the bytes with themselves shifted by one proves each equal to its neighbour, so a
    // zero first byte makes them all zero. In 0 0 5 the second pair, 0 and 5, differs.
    return length == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, length - 1) == 0);
}

// One READ (10) or WRITE (10) through SG_IO; an empty text when it completed
// with status GOOD and moved every byte, else what went wrong.
std::string Transfer10(int fd, bool write, std::uint64_t lba, std::uint32_t blocks,
                       unsigned char* data, std::size_t length) {
    unsigned char cdb[10] = {};
    cdb[0] = write ? 0x2A : 0x28;
    // Address and count are big-endian: block 0x12345 becomes 00 01 23 45 and 128 blocks become 00
    // 80. Higher bits would be cut off silently, so the caller must keep both in range.
    cdb[2] = static_cast<unsigned char>(lba >> 24);
    cdb[3] = static_cast<unsigned char>(lba >> 16);
    cdb[4] = static_cast<unsigned char>(lba >> 8);
    cdb[5] = static_cast<unsigned char>(lba);
    cdb[7] = static_cast<unsigned char>(blocks >> 8);
    cdb[8] = static_cast<unsigned char>(blocks);
    unsigned char sense[32] = {};
    sg_io_hdr_t header{};
    header.interface_id = 'S';
    header.dxfer_direction = write ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
    header.cmd_len = sizeof cdb;
    header.cmdp = cdb;
    header.dxferp = data;
    header.dxfer_len = static_cast<unsigned>(length);
    header.sbp = sense;
    header.mx_sb_len = sizeof sense;
    // In milliseconds, so ten seconds for one command.
    header.timeout = 10000;
    // Repeating after a signal is harmless: the same blocks are sent or fetched again.
    while (::ioctl(fd, SG_IO, &header) != 0) {
        if (errno != EINTR) {
            return Why(write ? "WRITE (10)" : "READ (10)");
        }
    }
    // A successful ioctl does not mean the command succeeded: the verdicts of device, host adapter
    // and driver are in the header, and resid counts the bytes not moved.
    if (header.status != 0 || header.host_status != 0 || (header.driver_status & 0x0F) != 0 ||
        header.resid != 0) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "%s at block %llu: status %u, host %u, driver %u, %d bytes not moved",
                      write ? "WRITE (10)" : "READ (10)", static_cast<unsigned long long>(lba),
                      header.status, header.host_status, header.driver_status, header.resid);
        return text;
    }
    return {};
}

} // namespace

std::string DeviceInUse(const std::string& device) {
    // The claim ends with this function, so the answer holds only for that moment; the runs claim
    // the device again themselves.
    const UniqueFd probe(::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    return probe.Valid() ? std::string() : OpenRefusal(device);
}

FloorRun RunFloor(const std::string& device, std::uint32_t blockBytes, std::uint64_t first,
                  std::uint64_t count, std::uint32_t pieceBytes) {
    FloorRun run;
    // The first test also keeps a zero block size away from the remainder. Together they make
    // pieceBlocks at least 1, without which the loop would never advance.
    if (blockBytes < 512 || pieceBytes < blockBytes || pieceBytes % blockBytes != 0) {
        run.error = "piece and block sizes do not fit";
        return run;
    }
    const std::uint64_t pieceBlocks = pieceBytes / blockBytes;
    const auto begin = std::chrono::steady_clock::now();
    UniqueFd disk;
    // Exclusive, as our run opens the volume: refused while the device is
    // mounted or another program holds it, and nobody takes it meanwhile.
    disk.Reset(::open(device.c_str(), O_RDWR | O_DIRECT | O_EXCL | O_CLOEXEC));
    if (!disk.Valid()) {
        run.error = OpenRefusal(device);
        return run;
    }
    Aligned buffer;
    // O_DIRECT needs an aligned buffer.
    if (::posix_memalign(&buffer.data, 4096, pieceBytes) != 0) {
        run.error = "out of memory";
        return run;
    }
    auto* bytes = static_cast<unsigned char*>(buffer.data);
    for (std::uint64_t done = 0; done < count;) {
        // The last piece may be shorter: 300 blocks of 512 bytes in pieces of 65536 go as 128, 128
        // and 44.
        const std::uint64_t blocks = std::min(pieceBlocks, count - done);
        const std::uint64_t offset = (first + done) * blockBytes;
        const std::size_t length = static_cast<std::size_t>(blocks * blockBytes);
        std::uint64_t range[2] = {offset, length};
        auto sent = std::chrono::steady_clock::now();
        if (::ioctl(disk.Get(), BLKZEROOUT, range) != 0) {
            run.error = Why("BLKZEROOUT");
            return run;
        }
        // Counted as the write of zeros it stands for, as ours' WRITE (10) is.
        run.commands.Add("BLKZEROOUT", CommandFlow::Out, length, SecondsSince(sent));
        sent = std::chrono::steady_clock::now();
        if (::pread(disk.Get(), bytes, length, static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(length)) {
            run.error = Why("read-back");
            return run;
        }
        run.commands.Add("pread", CommandFlow::In, length, SecondsSince(sent));
        // The check falls outside the command's own time but inside run.seconds.
        if (!AllZero(bytes, length)) {
            run.error = "a cleared piece did not read back as zeros";
            return run;
        }
        done += blocks;
        ++run.pieces;
    }
    run.seconds = SecondsSince(begin);
    run.ok = true;
    return run;
}

FloorRun RunScsiFloor(const std::string& disk, const std::string& volume, std::uint32_t blockBytes,
                      std::uint64_t first, std::uint64_t count, std::uint32_t pieceBytes) {
    FloorRun run;
    // The upper limit comes from the command's 16-bit block count.
    if (blockBytes < 512 || pieceBytes < blockBytes || pieceBytes % blockBytes != 0 ||
        pieceBytes / blockBytes > 0xFFFF) {
        run.error = "piece and block sizes do not fit";
        return run;
    }
    // An empty range is refused here, unlike in RunFloor, which also keeps count - 1 from
    // wrapping. The last block may be 0xFFFFFFFF itself.
    if (count == 0 || first + count - 1 > 0xFFFFFFFFull) {
        run.error = "the blocks are beyond what a 10-byte command addresses";
        return run;
    }
    const std::uint64_t pieceBlocks = pieceBytes / blockBytes;
    const auto begin = std::chrono::steady_clock::now();
    // The volume is held exclusively for the whole run, as our run holds
    // it; the commands go to the disk.
    const UniqueFd claim(::open(volume.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    if (!claim.Valid()) {
        run.error = OpenRefusal(volume);
        return run;
    }
    // Opened without O_EXCL: the claim on the partition would make an exclusive open of its whole
    // disk fail as busy.
    const UniqueFd device(::open(disk.c_str(), O_RDWR | O_CLOEXEC));
    if (!device.Valid()) {
        run.error = Why("open");
        return run;
    }
    Aligned buffer;
    if (::posix_memalign(&buffer.data, 4096, pieceBytes) != 0) {
        run.error = "out of memory";
        return run;
    }
    auto* bytes = static_cast<unsigned char*>(buffer.data);
    // posix_memalign leaves the contents undefined, and the first write sends this buffer.
    std::memset(bytes, 0, pieceBytes);
    // The buffer holds zeros throughout: each piece read back is checked to be
    // zero before the next write sends it.
    for (std::uint64_t done = 0; done < count;) {
        const auto blocks = static_cast<std::uint32_t>(std::min(pieceBlocks, count - done));
        const std::size_t length = std::size_t{blocks} * blockBytes;
        const std::uint64_t lba = first + done;
        auto sent = std::chrono::steady_clock::now();
        // An empty text means success, so error is still empty when the run ends well.
        run.error = Transfer10(device.Get(), true, lba, blocks, bytes, length);
        if (!run.error.empty()) {
            return run;
        }
        run.commands.Add("WRITE (10)", CommandFlow::Out, length, SecondsSince(sent));
        sent = std::chrono::steady_clock::now();
        run.error = Transfer10(device.Get(), false, lba, blocks, bytes, length);
        if (!run.error.empty()) {
            return run;
        }
        run.commands.Add("READ (10)", CommandFlow::In, length, SecondsSince(sent));
        if (!AllZero(bytes, length)) {
            run.error = "a cleared piece did not read back as zeros";
            return run;
        }
        done += blocks;
        ++run.pieces;
    }
    run.seconds = SecondsSince(begin);
    run.ok = true;
    return run;
}

} // namespace tarvo_bench
