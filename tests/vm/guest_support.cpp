/*
 * Lets the tests in the guest drive the USB emulator, find disks through sysfs and run outside
 * tools. Commands go to the emulator over a virtio port, while its log is read as a plain file
 * from the share. Disk lookups go from a USB serial to a kernel name by walking sysfs, and share
 * one file reader that trims line ends. Kernel changes arrive some time after a command is
 * answered, so callers poll for the result they expect.
 */
#include "tests/vm/guest_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vmtest {

bool InGuest() {
    const char* v = std::getenv("TARVO_VM_GUEST");
    return v != nullptr && std::string(v) == "1";
}

namespace {

std::optional<std::string> ControlPort() {
    std::error_code ec;
    // With an error code passed in, a missing directory gives an empty loop instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator("/sys/class/virtio-ports", ec)) {
        const auto name = ReadAttribute((entry.path() / "name").string());
        if (name && *name == "tarvo.emu") {
            return "/dev/" + entry.path().filename().string();
        }
    }
    return std::nullopt;
}

std::string Share() {
    const char* v = std::getenv("VM_SHARE");
    return v != nullptr ? v : ".";
}

} // namespace

std::string Emu(const std::string& command) {
    // The port stays open across calls. A failed open leaves fd negative, so the next call looks
    // for the port again.
    static int fd = -1;
    if (fd < 0) {
        const auto port = ControlPort();
        if (!port) {
            return "error: no virtio port named tarvo.emu";
        }
        fd = ::open(port->c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return "error: " + *port + ": " + std::strerror(errno);
        }
    }
    const std::string line = command + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return std::string("error: write: ") + std::strerror(errno);
    }
    std::string answer;
    char c = 0;
    // One byte at a time, so nothing after the newline is taken from the next answer.
    while (::read(fd, &c, 1) == 1 && c != '\n') {
        answer.push_back(c);
    }
    return answer;
}

std::vector<std::string> EmuLog() {
    std::vector<std::string> lines;
    const auto text = ReadAttribute(Share() + "/emu.log");
    std::size_t at = 0;
    while (text && at < text->size()) {
        const auto end = text->find('\n', at);
        lines.push_back(text->substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text->size() : end + 1;
    }
    return lines;
}

// The last line holding the mark counts: with marks at indexes 3 and 7, the search starts at 8.
// Without a mark the whole log is searched. The spaces around the device keep "bot" from matching
// "dbot".
std::vector<std::string> EmuLogSince(const std::string& mark, const std::string& device) {
    const auto lines = EmuLog();
    std::size_t from = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(mark) != std::string::npos) {
            from = i + 1;
        }
    }
    std::vector<std::string> out;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(" " + device + " ") != std::string::npos) {
            out.push_back(lines[i]);
        }
    }
    return out;
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::optional<std::string> ReadAttribute(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Sysfs ends values with a newline; trimmed, "2048\n" compares equal to "2048". An empty file
    // gives an empty string, not nullopt.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::optional<std::string> UsbDeviceOfDisk(const std::string& disk) {
    std::error_code ec;
    // The class entry is a symlink; resolved, its parents are the devices the disk hangs from. The
    // nearest one with both idVendor and busnum is the USB device, since interface directories
    // have neither.
    fs::path at = fs::canonical("/sys/class/block/" + disk, ec);
    if (ec) {
        return std::nullopt;
    }
    for (; at.has_relative_path() && at != at.root_path(); at = at.parent_path()) {
        if (fs::exists(at / "idVendor") && fs::exists(at / "busnum")) {
            return at.string();
        }
    }
    return std::nullopt;
}

std::vector<std::string> Disks() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("sd", 0) == 0) {
            out.push_back(name);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Kernel names can change on replug, so look the disk up again afterwards. An unreadable serial
// never matches.
std::optional<std::string> DiskOfUsbSerial(const std::string& serial) {
    for (const std::string& disk : Disks()) {
        const auto usb = UsbDeviceOfDisk(disk);
        if (usb && ReadAttribute(*usb + "/serial") == serial) {
            return disk;
        }
    }
    return std::nullopt;
}

// More disks than count also pass, but every sd disk present must then have a nonzero size.
bool WaitForDisks(std::size_t count) {
    return WaitFor([&] {
        const auto disks = Disks();
        if (disks.size() < count) {
            return false;
        }
        // Each disk has its size (the kernel has read its capacity).
        return std::all_of(disks.begin(), disks.end(), [](const std::string& d) {
            const auto size = ReadAttribute("/sys/block/" + d + "/size");
            return size && *size != "0";
        });
    });
}

Result RunProgram(const std::vector<std::string>& argv) {
    Result result;
    int pipefd[2];
    if (argv.empty() || ::pipe2(pipefd, O_CLOEXEC) != 0) {
        return result;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::dup2(pipefd[1], 2);
        // The dup2 copies on 1 and 2 survive exec, while the close-on-exec originals do not.
        // Status 127 means exec failed.
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    // Output is drained before waitpid, as a child blocked on a full pipe would never exit. The
    // loop ends once all write ends are closed, hence the parent closing its own first.
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buffer, sizeof buffer)) > 0;) {
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    // A child killed by a signal leaves result.status at its initial value.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

} // namespace vmtest
