#include "platform/linux/lock_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace linuxbackend {
namespace {

constexpr const char* kNotOurs = ", not a regular file of ours";

// What an open that failed with `error` says of the path.
std::string WhyOpenFailed(int error, bool create) {
    switch (error) {
    case ELOOP:
        return std::string("is a symbolic link") + kNotOurs + " (it is not followed)";
    case EISDIR:
        return std::string("is a directory") + kNotOurs;
    case ENOENT:
        if (!create) {
            return "does not exist";
        }
        break;
    default:
        break;
    }
    return std::string(create ? "cannot be opened or created: " : "cannot be opened: ") +
           std::generic_category().message(error);
}

// What an opened file that is no sound lock file is; empty when it is one.
std::string WhyRefused(const struct stat& info) {
    if (S_ISFIFO(info.st_mode)) {
        return std::string("is a FIFO") + kNotOurs;
    }
    if (S_ISDIR(info.st_mode)) {
        return std::string("is a directory") + kNotOurs;
    }
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
        return std::string("is a device") + kNotOurs;
    }
    if (S_ISSOCK(info.st_mode)) {
        return std::string("is a socket") + kNotOurs;
    }
    if (!S_ISREG(info.st_mode)) {
        return std::string("is no regular file") + kNotOurs;
    }
    if (info.st_uid != ::geteuid()) {
        return "is another user's file (user " + std::to_string(info.st_uid) + ")" + kNotOurs;
    }
    if (info.st_nlink != 1) {
        return "is a hard link (" + std::to_string(info.st_nlink) + " names)" + kNotOurs;
    }
    return {};
}

} // namespace

int OpenLockFile(const std::string& path, bool create, int* error, std::string* why) {
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        *error = errno;
        if (why != nullptr) {
            *why = WhyOpenFailed(*error, create);
        }
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        if (why != nullptr) {
            *why = "cannot be examined: " + std::generic_category().message(errno);
        }
        ::close(fd);
        *error = EPERM;
        return -1;
    }
    if (std::string refused = WhyRefused(info); !refused.empty()) {
        ::close(fd);
        *error = EPERM;
        if (why != nullptr) {
            *why = std::move(refused);
        }
        return -1;
    }
    // Regular files ignore O_NONBLOCK for flock; clear it all the same.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace linuxbackend
