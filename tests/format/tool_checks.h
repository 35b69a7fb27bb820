#pragma once
// Helpers for the tests that check written volumes with outside tools:
// finding and running a tool (argument vector, never a shell), sparse copies
// of a region of an image, allocated sizes.

#include "platform/sim/format_library_process.h"

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace format_test {

struct ToolOutput {
    int exitCode = -1;  // -1: not started or did not exit normally
    std::string output; // stdout and stderr together
};

inline std::string FindTool(const std::string& name) {
    return sim::FindExecutable(
        {"/usr/sbin/" + name, "/usr/bin/" + name, "/sbin/" + name, "/bin/" + name});
}

inline ToolOutput RunTool(std::vector<std::string> argv,
                          const std::vector<std::string>& environment = {}) {
    ToolOutput result;
    argv[0] = FindTool(argv[0]);
    if (argv[0].empty()) {
        result.output = "tool not found";
        return result;
    }
    const auto status = sim::RunProgram(
        argv, [&result](std::string_view text) { result.output.append(text); }, environment);
    result.exitCode = status.value_or(-1);
    return result;
}

// Copies bytes [offset, offset + length) of an image into a new sparse file,
// reading only the allocated extents.
inline bool SparseCopy(const std::filesystem::path& from, std::uint64_t offset,
                       std::uint64_t length, const std::filesystem::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0 && ::ftruncate(out, static_cast<off_t>(length)) == 0;
    std::vector<char> buffer(1 << 20);
    off_t at = static_cast<off_t>(offset);
    const off_t end = static_cast<off_t>(offset + length);
    while (ok && at < end) {
        const off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 || data >= end) {
            break;
        }
        const off_t hole = std::min<off_t>(::lseek(in, data, SEEK_HOLE), end);
        for (off_t p = data; ok && p < hole;) {
            const auto n = static_cast<std::size_t>(std::min<off_t>(hole - p, 1 << 20));
            ok = ::pread(in, buffer.data(), n, p) == static_cast<ssize_t>(n) &&
                 ::pwrite(out, buffer.data(), n, p - static_cast<off_t>(offset)) ==
                     static_cast<ssize_t>(n);
            p += static_cast<off_t>(n);
        }
        at = hole;
    }
    if (in >= 0) {
        ::close(in);
    }
    if (out >= 0) {
        ::close(out);
    }
    return ok;
}

// Copies n bytes at one offset of a file to an offset of another.
inline bool CopyBytes(const std::filesystem::path& from, std::uint64_t fromOffset,
                      const std::filesystem::path& to, std::uint64_t toOffset, std::size_t n) {
    std::vector<char> buffer(n);
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok =
        in >= 0 && out >= 0 &&
        ::pread(in, buffer.data(), n, static_cast<off_t>(fromOffset)) == static_cast<ssize_t>(n) &&
        ::pwrite(out, buffer.data(), n, static_cast<off_t>(toOffset)) == static_cast<ssize_t>(n);
    if (in >= 0) {
        ::close(in);
    }
    if (out >= 0) {
        ::close(out);
    }
    return ok;
}

// A whole (small) file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& file) {
    std::string text;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

inline std::uint64_t AllocatedBytes(const std::filesystem::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

} // namespace format_test
