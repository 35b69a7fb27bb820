#include "platform/linux/lock_file.h"

#include <cerrno>
#include <cstdio>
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

std::string OctalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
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
    // Anyone who can open the file can flock it, and so hold every run that
    // waits on it: only its owner may open it.
    if ((info.st_mode & 077) != 0) {
        return "is open to other users (mode " + OctalMode(info.st_mode) + ")" + kNotOurs;
    }
    return {};
}

} // namespace

int OpenLockFile(const std::string& path, bool create, int* error, std::string* why) {
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
    const int fd = ::open(path.c_str(), flags, 0600);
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

std::optional<std::string> PrepareLockFolder(const std::string& folder) {
    // A folder this makes is ours alone (0700); a folder that was already
    // there is checked, never followed or changed.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return "its folder " + folder +
               " cannot be made: " + std::generic_category().message(errno);
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return "its folder " + folder +
               " cannot be examined: " + std::generic_category().message(errno);
    }
    if (S_ISLNK(info.st_mode)) {
        return "its folder " + folder + " is a symbolic link (it is not followed)";
    }
    if (!S_ISDIR(info.st_mode)) {
        return "its folder " + folder + " is not a folder";
    }
    if (info.st_uid != ::geteuid()) {
        return "its folder " + folder + " is another user's (user " + std::to_string(info.st_uid) +
               ")";
    }
    // Others may look in (the files are 0600), but not put or rename anything.
    if ((info.st_mode & 022) != 0) {
        return "its folder " + folder + " is writable by other users (mode " +
               OctalMode(info.st_mode) + ")";
    }
    return std::nullopt;
}

} // namespace linuxbackend
