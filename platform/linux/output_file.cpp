/*
 * Replaces a file in one step: the content is written to a randomly named temporary file in the
 * target's folder, flushed, closed and then renamed over the target. The folder is opened once and
 * the later calls work relative to that descriptor, so they stay in the same folder even if its
 * path comes to mean another one meanwhile. Failures after the temporary file exists unlink it and
 * leave the target as it was.
 */
#include "platform/linux/output_file.h"

#include "platform/linux/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace linuxbackend {
namespace {

std::string SystemMessage(int error) {
    return std::generic_category().message(error);
}

// What is planted at a path that is not a regular file: the reason the file is
// not written there; empty for a regular file.
std::string WhyNotWritten(const struct stat& info) {
    // Needs a stat taken without following links; otherwise S_ISLNK would never match and the
    // link's target would be judged instead.
    constexpr const char* kRemove = " (remove it or name another file)";
    if (S_ISLNK(info.st_mode)) {
        return std::string("is a symbolic link; links are not followed") + kRemove;
    }
    if (S_ISFIFO(info.st_mode)) {
        return std::string("is a FIFO, not a regular file") + kRemove;
    }
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
        return std::string("is a device, not a regular file") + kRemove;
    }
    if (S_ISSOCK(info.st_mode)) {
        return std::string("is a socket, not a regular file") + kRemove;
    }
    if (S_ISDIR(info.st_mode)) {
        return "is a folder, not a file";
    }
    if (!S_ISREG(info.st_mode)) {
        return std::string("is not a regular file") + kRemove;
    }
    return {};
}

// A name for the new file that nothing else uses: ".tarvo-XXXXXXXXXXXX.tmp",
// short enough for any file name of the folder.
std::string TemporaryName(std::mt19937_64& random) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = ".tarvo-";
    // Both bounds are inclusive: 0 to 35 reaches the 36 characters of kDigits but not its
    // terminating NUL.
    std::uniform_int_distribution<int> pick(0, 35);
    for (int i = 0; i < 12; ++i) {
        name += kDigits[pick(random)];
    }
    return name + ".tmp";
}

bool WriteAll(int fd, std::span<const char> content, int* error) {
    std::size_t done = 0;
    while (done < content.size()) {
        // write may take only part of the content, so each round continues after the bytes already
        // taken; an interrupted call is simply repeated.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = errno;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool WriteOutputFile(const std::filesystem::path& path, std::span<const char> content,
                     std::string* why) {
    // A path such as "out/" has an empty file name and is refused here, before anything is opened.
    // A bare "shot.png" has no parent path, so its folder becomes ".".
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
        *why = "names a folder, not a file";
        return false;
    }
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0) {
        *why = "is in a folder that cannot be opened (" + folder.string() +
               "): " + SystemMessage(errno);
        return false;
    }

    // Only to say why: the rename below never writes through what is there.
    struct stat info {};
    // ENOENT is the ordinary case of a file that does not exist yet; any other failure ends the
    // attempt.
    if (::fstatat(dir.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (std::string refused = WhyNotWritten(info); !refused.empty()) {
            *why = std::move(refused);
            return false;
        }
    } else if (errno != ENOENT) {
        *why = "cannot be examined: " + SystemMessage(errno);
        return false;
    }

    std::random_device seed;
    std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
    std::string temporary;
    int fd = -1;
    // Only a name that is already taken (EEXIST) earns another try, up to 16 in all; other errors
    // would come back with any name.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = TemporaryName(random);
        fd = ::openat(dir.Get(), temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        *why = "cannot be created: " + SystemMessage(errno);
        return false;
    }
    UniqueFd file(fd);
    int error = 0;
    // All three must succeed before the rename, since a write error may show up only at fsync or
    // close and the old file must not give way to an incomplete one.
    if (!WriteAll(file.Get(), content, &error) || ::fsync(file.Get()) != 0 || file.Close() != 0) {
        // WriteAll leaves its reason in error; after a failed fsync or Close it is still 0 and
        // errno has the reason. Either way it is saved before unlinkat can change errno.
        error = error != 0 ? error : errno;
        ::unlinkat(dir.Get(), temporary.c_str(), 0);
        *why = "cannot be written: " + SystemMessage(error);
        return false;
    }
    if (::renameat(dir.Get(), temporary.c_str(), dir.Get(), name.c_str()) != 0) {
        error = errno;
        ::unlinkat(dir.Get(), temporary.c_str(), 0);
        *why = error == EISDIR ? "is a folder, not a file"
                               : "cannot be replaced: " + SystemMessage(error);
        return false;
    }
    return true;
}

} // namespace linuxbackend
