/*
 * Prefixes logical paths with one stored root and runs plain POSIX calls on the result. The text
 * readers stack: the number readers parse what ReadText returns, and ReadText trims what ReadRaw
 * has read. Canonical works on single path components instead, so that it can reinterpret link
 * targets under the root. Failures come back as nullopt, false or an empty list, and a descriptor
 * is closed by the method that opened it.
 */
#include "platform/linux/sys_root.h"

#include "platform/linux/text_util.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace linuxbackend {

namespace {

// Split drops empty pieces, so "/sys//block/" and "/sys/block" give the same two components.
std::vector<std::string> Components(std::string_view path) {
    return Split(path, '/');
}

std::string Join(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
        out += '/';
        out += parts[i];
    }
    return out.empty() ? "/" : out;
}

} // namespace

// "/sys/block" gives "/sys". A path whose only slash is the leading one, or that has none, gives
// "/", so climbing repeatedly ends there.
std::string ParentPath(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) {
        return "/";
    }
    return std::string(path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "/" is stripped down to "", the value IsRealRoot tests for, and "/tmp/tree/" becomes
// "/tmp/tree". Host relies on the missing trailing slash when it appends a logical path.
SysRoot::SysRoot(std::string root) {
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    root_ = std::move(root);
}

std::string SysRoot::Host(std::string_view logical) const {
    std::string out = root_;
    if (logical.empty() || logical.front() != '/') {
        out += '/';
    }
    out += logical;
    return out;
}

// stat follows links, so a link whose target is gone counts as not existing.
bool SysRoot::Exists(std::string_view logical) const {
    struct stat info {};
    return ::stat(Host(logical).c_str(), &info) == 0;
}

bool SysRoot::IsDirectory(std::string_view logical) const {
    struct stat info {};
    return ::stat(Host(logical).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::string> SysRoot::Canonical(std::string_view logical) const {
    // Resolve component by component so that links (relative or absolute)
    // stay inside the root.
    std::vector<std::string> pending = Components(logical);
    // Reversed so that the next component sits at the back, where it is cheap to take and where a
    // link's target can be put in front of the rest.
    std::reverse(pending.begin(), pending.end());
    std::vector<std::string> done;
    int hops = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == ".") {
            continue;
        }
        // At the root ".." has nothing to remove and stays there. Links in `done` are already
        // resolved, so removing the last entry gives the real parent.
        if (part == "..") {
            if (!done.empty()) {
                done.pop_back();
            }
            continue;
        }
        done.push_back(part);
        const std::string host = Host(Join(done, done.size()));
        struct stat info {};
        if (::lstat(host.c_str(), &info) != 0) {
            return std::nullopt;
        }
        if (!S_ISLNK(info.st_mode)) {
            continue;
        }
        // Counts links over the whole walk. A link that points to itself would otherwise never let
        // `pending` run empty; the 65th link ends it.
        if (++hops > 64) {
            return std::nullopt;
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlink(host.c_str(), target, sizeof target - 1);
        if (length <= 0) {
            return std::nullopt;
        }
        // readlink writes no terminating null, so the length has to come from its return value.
        const std::string_view link(target, static_cast<std::size_t>(length));
        // The link's own name gives way to its target. A relative target then continues from the
        // link's directory, an absolute one from the logical root.
        done.pop_back();
        if (link.front() == '/') {
            done.clear();
        }
        // Pushed last to first, so the target's first component is taken next. With
        // /sys/class/block/sdb pointing to ../../devices/sdb, `done` shrinks to /sys and then
        // grows to /sys/devices/sdb.
        std::vector<std::string> linkParts = Components(link);
        for (auto it = linkParts.rbegin(); it != linkParts.rend(); ++it) {
            pending.push_back(*it);
        }
    }
    return Join(done, done.size());
}

std::optional<std::string> SysRoot::LinkName(std::string_view logical) const {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(Host(logical).c_str(), target, sizeof target - 1);
    if (length <= 0) {
        return std::nullopt;
    }
    return BaseName(std::string_view(target, static_cast<std::size_t>(length)));
}

// A directory that cannot be opened looks the same as an empty one. The names are sorted because
// readdir promises no order.
std::vector<std::string> SysRoot::List(std::string_view logical) const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(Host(logical).c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::vector<std::uint8_t>> SysRoot::ReadBinary(std::string_view logical,
                                                             std::size_t limit) const {
    const int fd = ::open(Host(logical).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> data;
    std::uint8_t buffer[4096];
    while (data.size() < limit) {
        // Asking for no more than the remainder keeps `data` within `limit`; the loop condition
        // keeps the subtraction from wrapping below zero.
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ::close(fd);
            // A failure midway discards the bytes already read, so the caller gets a result only
            // when reading reached the end or the limit.
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        data.insert(data.end(), buffer, buffer + got);
    }
    ::close(fd);
    return data;
}

std::optional<std::string> SysRoot::ReadRaw(std::string_view logical, std::size_t limit) const {
    const int fd = ::open(Host(logical).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string data;
    char buffer[4096];
    while (data.size() < limit) {
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // Takes off a single line feed; blanks before it stay, which ReadText would remove.
    if (!data.empty() && data.back() == '\n') {
        data.pop_back();
    }
    return data;
}

std::optional<std::string> SysRoot::ReadText(std::string_view logical, std::size_t limit) const {
    auto raw = ReadRaw(logical, limit);
    if (!raw) {
        return std::nullopt;
    }
    return TrimRight(*raw);
}

// nullopt covers both an unreadable attribute and text that is not a number.
std::optional<std::uint64_t> SysRoot::ReadNumber(std::string_view logical) const {
    const auto text = ReadText(logical, 64);
    return text ? ParseDecimal(*text) : std::nullopt;
}

std::optional<std::uint32_t> SysRoot::ReadHexNumber(std::string_view logical) const {
    const auto text = ReadText(logical, 64);
    return text ? ParseHex(*text) : std::nullopt;
}

bool SysRoot::WriteText(std::string_view logical, std::string_view text) const {
    // Without O_CREAT a missing attribute is a failure, not a new file, and O_NOFOLLOW refuses a
    // path whose last component is a link.
    const int fd = ::open(Host(logical).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    // The text goes out in one write, and a short count is reported as failure without sending the
    // rest.
    const ssize_t written = ::write(fd, text.data(), text.size());
    // close may overwrite errno, so the value left by write is put back for the caller.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return written == static_cast<ssize_t>(text.size());
}

} // namespace linuxbackend
