/*
 * Presents a byte range of an image file as a loop block device for the lifetime of one object.
 * Attach asks the kernel for a free device, opens it and binds the image, starting over when
 * another program was quicker; the object then owns the device's descriptor until its destructor
 * syncs and closes it.
 */
#include "platform/sim/loop_attach.h"

#include "platform/linux/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace sim {
namespace {

using linuxbackend::UniqueFd;

// Binds a free loop device to the backing file; the older two-step form
// where the kernel has no LOOP_CONFIGURE.
bool Configure(int loop, int backing, std::uint64_t offset, std::uint64_t length) {
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(backing);
    config.info.lo_offset = offset;
    config.info.lo_sizelimit = length;
    // Autoclear also detaches the device when the process dies without running the destructor.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
        return true;
    }
    // Other errors go back to Attach, which retries on EBUSY alone.
    if (errno != EINVAL && errno != ENOTTY) {
        return false;
    }
    if (::ioctl(loop, LOOP_SET_FD, backing) != 0) {
        return false;
    }
    if (::ioctl(loop, LOOP_SET_STATUS64, &config.info) != 0) {
        // The clean-up ioctl can overwrite errno, which Attach still has to read.
        const int error = errno;
        ::ioctl(loop, LOOP_CLR_FD, 0);
        errno = error;
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<LoopAttachment> LoopAttachment::Attach(const std::filesystem::path& image,
                                                       std::uint64_t offset, std::uint64_t length) {
    UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (control.Get() < 0) {
        return nullptr;
    }
    // The bound device keeps its own reference to the image, so this descriptor may close on
    // return.
    UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (backing.Get() < 0) {
        return nullptr;
    }
    // Another program may take the same free device between the two steps.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int number = ::ioctl(control.Get(), LOOP_CTL_GET_FREE);
        if (number < 0) {
            return nullptr;
        }
        const std::string device = "/dev/loop" + std::to_string(number);
        UniqueFd loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
        if (loop.Get() < 0) {
            continue;
        }
        if (Configure(loop.Get(), backing.Get(), offset, length)) {
            return std::unique_ptr<LoopAttachment>(new LoopAttachment(loop.Release(), device));
        }
        if (errno != EBUSY) {
            return nullptr;
        }
    }
    errno = EBUSY;
    return nullptr;
}

LoopAttachment::~LoopAttachment() {
    Sync();
    ::close(fd_); // the last close detaches it (autoclear)
}

bool LoopAttachment::Sync() {
    // Dirty pages must reach the image before BLKFLSBUF drops the device's cached blocks; only the
    // fsync result is reported.
    const bool ok = ::fsync(fd_) == 0;
    ::ioctl(fd_, BLKFLSBUF, 0);
    return ok;
}

} // namespace sim
