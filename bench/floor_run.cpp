#include "bench/floor_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tarvo_bench {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

struct Aligned {
    void* data = nullptr;
    ~Aligned() { std::free(data); }
};

std::string Why(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

FloorRun RunFloor(const std::string& device, std::uint32_t blockBytes, std::uint64_t first,
                  std::uint64_t count, std::uint32_t pieceBytes) {
    FloorRun run;
    if (blockBytes < 512 || pieceBytes < blockBytes || pieceBytes % blockBytes != 0) {
        run.error = "piece and block sizes do not fit";
        return run;
    }
    const std::uint64_t pieceBlocks = pieceBytes / blockBytes;
    const auto begin = std::chrono::steady_clock::now();
    Fd disk;
    disk.fd = ::open(device.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    if (disk.fd < 0) {
        run.error = Why("open");
        return run;
    }
    Aligned buffer;
    if (::posix_memalign(&buffer.data, 4096, pieceBytes) != 0) {
        run.error = "out of memory";
        return run;
    }
    auto* bytes = static_cast<unsigned char*>(buffer.data);
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t blocks = std::min(pieceBlocks, count - done);
        const std::uint64_t offset = (first + done) * blockBytes;
        const std::size_t length = static_cast<std::size_t>(blocks * blockBytes);
        std::uint64_t range[2] = {offset, length};
        if (::ioctl(disk.fd, BLKZEROOUT, range) != 0) {
            run.error = Why("BLKZEROOUT");
            return run;
        }
        if (::pread(disk.fd, bytes, length, static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(length)) {
            run.error = Why("read-back");
            return run;
        }
        if (bytes[0] != 0 || std::memcmp(bytes, bytes + 1, length - 1) != 0) {
            run.error = "a cleared piece did not read back as zeros";
            return run;
        }
        done += blocks;
        ++run.pieces;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    run.ok = true;
    return run;
}

} // namespace tarvo_bench
