/*
 * Attaches a sparse file in a fresh temporary folder to a free kernel loop device, and undoes both
 * when the owner goes away. Create fills the object step by step and records the folder first, so
 * an early return lets the destructor delete whatever exists by then. The device descriptor is
 * recorded last, after a successful attach, so the destructor detaches nothing that this object
 * did not attach. Failure gives a null pointer here, while TempFolder, which owns just a folder,
 * throws from its constructor.
 */
#include "tests/linux/loop_device.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/loop.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace looptest {

TempFolder::TempFolder() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
    // real name can be read from pattern only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-linux-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::unique_ptr<LoopDevice> LoopDevice::Create(std::uint64_t bytes, std::string* why,
                                               std::uint32_t blockSize) {
    std::unique_ptr<LoopDevice> loop(new LoopDevice());
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-loop-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        *why = std::string("no temporary folder: ") + std::strerror(errno);
        return nullptr;
    }
    loop->folder_ = pattern;
    loop->backing_ = pattern + "/disk.img";
    const int backing =
        ::open(loop->backing_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (backing < 0 || ::ftruncate(backing, static_cast<off_t>(bytes)) != 0) {
        *why = std::string("cannot make the backing file: ") + std::strerror(errno);
        if (backing >= 0) {
            ::close(backing);
        }
        return nullptr;
    }
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        *why = std::string("loop devices cannot be made here (/dev/loop-control: ") +
               std::strerror(errno) + ")";
        ::close(backing);
        return nullptr;
    }
    // LOOP_CTL_GET_FREE finds a free number but does not reserve it, so another process may attach
    // first. Such a loss shows as EBUSY below and costs one attempt; other errors end the loop.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            *why = std::string("no free loop device: ") + std::strerror(errno);
            break;
        }
        const std::string path = "/dev/loop" + std::to_string(number);
        int fd = -1;
        // The device node can show up a little after its number is handed out. ENOENT is retried
        // 50 times at 10 ms, about half a second, and any other error gives up at once.
        for (int wait = 0; wait < 50 && fd < 0; ++wait) {
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else if (fd < 0) {
                break;
            }
        }
        if (fd < 0) {
            *why = "cannot open " + path + ": " + std::strerror(errno);
            break;
        }
        loop_config config{};
        config.fd = static_cast<unsigned>(backing);
        config.block_size = blockSize;
        config.info.lo_flags = LO_FLAGS_PARTSCAN;
        bool attached = ::ioctl(fd, LOOP_CONFIGURE, &config) == 0;
        // The older calls below carry no block size, so they are tried just for 512; with another
        // size the caller would get a device it did not ask for.
        if (!attached && (errno == EINVAL || errno == ENOTTY) && blockSize == 512) {
            // A kernel without LOOP_CONFIGURE: attach, then set the flags.
            attached = ::ioctl(fd, LOOP_SET_FD, backing) == 0;
            if (attached && ::ioctl(fd, LOOP_SET_STATUS64, &config.info) != 0) {
                ::ioctl(fd, LOOP_CLR_FD, 0);
                attached = false;
            }
        }
        if (attached) {
            // From here the destructor detaches the device. The backing descriptor can be closed
            // because the kernel holds its own reference to the file.
            loop->fd_ = fd;
            loop->path_ = path;
            loop->name_ = "loop" + std::to_string(number);
            ::close(control);
            ::close(backing);
            return loop;
        }
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error != EBUSY) {
            *why = "cannot attach " + path + ": " + std::strerror(error);
            break;
        }
        // Another process took that device first: try the next free one.
    }
    ::close(control);
    ::close(backing);
    return nullptr;
}

LoopDevice::~LoopDevice() {
    if (fd_ >= 0) {
        ::ioctl(fd_, LOOP_CLR_FD, 0);
        ::close(fd_);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

} // namespace looptest
