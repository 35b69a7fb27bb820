#include "platform/sim/image_disk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace sim {
namespace {

bool AllZero(const std::uint8_t* p, std::size_t n) {
    // Compare the block with itself shifted by one byte after checking the
    // first byte: all bytes equal the first, and the first is zero.
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

bool PreadAll(int fd, std::uint8_t* out, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) { // past the end of the file: a hole at the end
            std::memset(out, 0, n);
            return true;
        }
        out += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool PwriteAll(int fd, const std::uint8_t* data, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        const ssize_t put = ::pwrite(fd, data, n, static_cast<off_t>(offset));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += put;
        n -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

} // namespace

std::optional<long> ProcessHoldingFile(const std::filesystem::path& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) {
        return std::nullopt;
    }
    // /proc/locks: "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF".
    std::ifstream locks("/proc/locks");
    std::string line;
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, place;
        long pid = 0;
        if (fields >> number >> kind >> mode >> access >> pid >> place && kind == "FLOCK" &&
            place == wanted && pid > 0) {
            return pid;
        }
    }
    return std::nullopt;
}

bool LockForMachine(int fd, std::optional<long>* holder) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    *holder = ProcessHoldingFile(link);
    return false;
}

ImageDisk::ImageDisk(const DiskDesc& desc, int number, std::filesystem::path path, int fd)
    : desc_(desc), number_(number), path_(std::move(path)), fd_(fd) {}

ImageDisk::~ImageDisk() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::unique_ptr<ImageDisk> ImageDisk::Open(const DiskDesc& desc, int physicalNumber,
                                           std::filesystem::path path, bool create,
                                           std::string* error) {
    const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        *error = std::string(create ? "cannot create the image: " : "cannot open the image: ") +
                 std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<ImageDisk> disk(new ImageDisk(desc, physicalNumber, path, fd));
    std::optional<long> holder;
    if (!LockForMachine(fd, &holder)) {
        // Two machines on one image (two tarvo-sim on one state folder, two
        // tarvo-bench runs on one --image) would overwrite each other's work.
        *error = "the image is in use by " +
                 (holder ? "process " + std::to_string(*holder) : std::string("another process")) +
                 " (a simulated machine on the same state folder or image)";
        return nullptr; // never created here: O_EXCL made a fresh file nobody holds
    }
    if (create) {
        // The whole disk as one hole. A file system whose largest file is
        // just short of the disk's size keeps the last sectors beyond the
        // end of the file; they read as zeros and are written when needed.
        if (::ftruncate(fd, static_cast<off_t>(disk->sizeBytes())) != 0 && errno != EFBIG) {
            *error = std::string("cannot size the image: ") + std::strerror(errno);
            ::unlink(path.c_str());
            return nullptr;
        }
    } else {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            *error = "the image is not a regular file";
            return nullptr;
        }
    }
    return disk;
}

bool ImageDisk::ReadBlocks(std::uint64_t lba, std::span<std::uint8_t> out) {
    const std::uint64_t bytes = out.size();
    if (!present() || bytes % sectorBytes() != 0 || lba > sectors() ||
        bytes / sectorBytes() > sectors() - lba) {
        errno = present() ? EINVAL : ENODEV;
        return false;
    }
    return ReadBytes(lba * sectorBytes(), out);
}

bool ImageDisk::WriteBlocks(std::uint64_t lba, std::span<const std::uint8_t> data) {
    const std::uint64_t bytes = data.size();
    if (!present() || bytes % sectorBytes() != 0 || lba > sectors() ||
        bytes / sectorBytes() > sectors() - lba) {
        errno = present() ? EINVAL : ENODEV;
        return false;
    }
    return WriteBytes(lba * sectorBytes(), data);
}

bool ImageDisk::ZeroBlocks(std::uint64_t lba, std::uint64_t count) {
    if (!present() || lba > sectors() || count > sectors() - lba) {
        errno = present() ? EINVAL : ENODEV;
        return false;
    }
    const std::uint64_t offset = lba * sectorBytes();
    const std::uint64_t length = count * sectorBytes();
    if (length == 0 || ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                   static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) {
        return true;
    }
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        return false;
    }
    // No holes on this file system: write the zeros.
    const std::vector<std::uint8_t> zeros(1 << 20, 0);
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), length - done));
        if (!PwriteAll(fd_, zeros.data(), n, offset + done)) {
            return false;
        }
        done += n;
    }
    return true;
}

bool ImageDisk::ReadBytes(std::uint64_t offset, std::span<std::uint8_t> out) {
    return PreadAll(fd_, out.data(), out.size(), offset);
}

bool ImageDisk::WriteBytes(std::uint64_t offset, std::span<const std::uint8_t> data) {
    // Walk the data in sector-aligned pieces; whole pieces of zeros become a
    // hole, everything else is written.
    const std::uint64_t unit = sectorBytes();
    std::size_t done = 0;
    while (done < data.size()) {
        const std::uint64_t at = offset + done;
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(unit - at % unit, data.size() - done));
        const bool wholeSector = piece == unit;
        if (wholeSector && AllZero(&data[done], piece)) {
            // Extend the run of zero sectors as far as it goes.
            std::size_t run = piece;
            while (done + run + unit <= data.size() && AllZero(&data[done + run], unit)) {
                run += unit;
            }
            if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                            static_cast<off_t>(run)) != 0) {
                if (errno != EOPNOTSUPP && errno != ENOSYS) {
                    return false;
                }
                if (!PwriteAll(fd_, &data[done], run, at)) {
                    return false;
                }
            }
            done += run;
            continue;
        }
        // Non-zero (or partial) pieces: gather up to the next zero sector.
        std::size_t run = piece;
        while (done + run < data.size()) {
            const std::size_t next = std::min<std::size_t>(unit, data.size() - done - run);
            if (next == unit && AllZero(&data[done + run], unit)) {
                break;
            }
            run += next;
        }
        if (!PwriteAll(fd_, &data[done], run, at)) {
            return false;
        }
        done += run;
    }
    return true;
}

bool ImageDisk::Flush() {
    return ::fdatasync(fd_) == 0;
}

} // namespace sim
