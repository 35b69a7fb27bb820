#include "platform/linux/loop_backing.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace linuxbackend {

std::optional<LoopBacking> LoopBackingOf(const std::string& node, int* error) {
    const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = errno;
        return std::nullopt;
    }
    loop_info64 info{};
    const int asked = ::ioctl(fd, LOOP_GET_STATUS64, &info);
    const int failure = errno;
    ::close(fd);
    if (asked != 0) {
        *error = failure;
        return std::nullopt;
    }
    // The driver reports the backing inode's device number: zero for a
    // regular file, the device's own for a block device.
    LoopBacking backing;
    backing.regularFile = info.lo_rdevice == 0;
    backing.device = info.lo_rdevice;
    return backing;
}

} // namespace linuxbackend
