#include "platform/linux/linux_system.h"

#include "platform/linux/linux_storage.h"
#include "platform/linux/process_runner.h"
#include "platform/linux/text_util.h"
#include "platform/platform.h"

#include <blkid/blkid.h>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace linuxbackend {

namespace {

// One gate per lock file inside this process: flock serialises processes,
// the gate serialises the objects of this process that share a name.
class Gate {
public:
    void Acquire() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !taken_; });
        taken_ = true;
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            taken_ = false;
        }
        changed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool taken_ = false;
};

std::shared_ptr<Gate> GateFor(const std::string& path) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<Gate>> gates;
    std::lock_guard lock(mutex);
    auto gate = gates[path].lock();
    if (!gate) {
        gate = std::make_shared<Gate>();
        gates[path] = gate;
    }
    return gate;
}

class LockFileMutex final : public platform::NamedMutex {
public:
    LockFileMutex(int fd, std::shared_ptr<Gate> gate) : fd_(fd), gate_(std::move(gate)) {}
    ~LockFileMutex() override {
        Release();
        ::close(fd_);
    }
    LockFileMutex(const LockFileMutex&) = delete;
    LockFileMutex& operator=(const LockFileMutex&) = delete;

    bool Wait() override {
        if (held_) {
            return true;
        }
        gate_->Acquire();
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int error = errno;
                gate_->Release();
                platform::SetLastError(static_cast<std::uint32_t>(error));
                return false;
            }
        }
        held_ = true;
        return true;
    }

    void Release() override {
        if (!held_) {
            return;
        }
        ::flock(fd_, LOCK_UN);
        held_ = false;
        gate_->Release();
    }

private:
    int fd_;
    std::shared_ptr<Gate> gate_;
    bool held_ = false;
};

std::unique_ptr<platform::NamedMutex> OpenLockFile(const std::string& directory,
                                                   std::string_view name, bool create) {
    const auto path = MutexLockPath(directory, name);
    if (!path) {
        Fail(EINVAL);
        return nullptr;
    }
    // Read access suffices for flock; no links followed, so a planted link
    // cannot make this create or open another file.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    const int fd = ::open(path->c_str(), flags, 0644);
    if (fd < 0) {
        Fail(errno);
        return nullptr;
    }
    return std::make_unique<LockFileMutex>(fd, GateFor(*path));
}

class MkntfsLibrary final : public platform::FormatLibrary {
public:
    explicit MkntfsLibrary(Backend& backend) : backend_(backend) {}

    void FormatEx(std::string_view rootPath, platform::MediaType, std::string_view fileSystem,
                  std::string_view label, bool quick, std::uint32_t clusterSize,
                  platform::FormatCallback callback) override {
        std::uint8_t success = 0;
        const bool ran = Run(rootPath, fileSystem, label, quick, clusterSize, callback);
        success = ran ? 1 : 0;
        if (callback != nullptr) {
            callback(platform::kFormatDone, 0, &success); // exactly once per call
        }
    }

private:
    bool Run(std::string_view rootPath, std::string_view fileSystem, std::string_view label,
             bool quick, std::uint32_t clusterSize, platform::FormatCallback callback) {
        if (!EqualsNoCase(fileSystem, "NTFS")) {
            return Fail(EINVAL);
        }
        const char letter = RootLetterOf(rootPath);
        const auto blocks = backend_.Blocks();
        const auto volume = letter ? blocks->VolumeByLetter(letter) : std::nullopt;
        if (!volume) {
            return Fail(ENOENT);
        }
        const DiskEntry& disk = *volume->disk;
        const std::string device =
            backend_.DevicePath(volume->partition ? volume->partition->devNode : disk.devNode);
        const std::uint64_t start512 = volume->partition ? volume->partition->start512 : 0;
        std::uint32_t heads = 255;
        std::uint32_t sectorsPerTrack = 63;
        if (const int fd = ::open(backend_.DevicePath(disk.devNode).c_str(),
                                  O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            fd >= 0) {
            hd_geometry chs{};
            if (::ioctl(fd, HDIO_GETGEO, &chs) == 0 && chs.heads != 0 && chs.sectors != 0) {
                heads = chs.heads;
                sectorsPerTrack = chs.sectors;
            }
            ::close(fd);
        }
        std::vector<std::string> argv{"mkntfs"};
        if (quick) {
            argv.push_back("-Q");
        }
        if (clusterSize != 0) {
            argv.push_back("-c");
            argv.push_back(std::to_string(clusterSize));
        }
        if (!label.empty()) {
            argv.push_back("-L");
            argv.push_back(std::string(label));
        }
        // The partition's place on the disk goes into the boot sector, as the
        // system's own format writes it. mkntfs takes no "--"; the device is
        // a /dev path and the label an option's argument, so neither can
        // pass for an option.
        argv.insert(argv.end(),
                    {"-s", std::to_string(disk.logicalBlock), "-p",
                     std::to_string(start512 * 512 / disk.logicalBlock), "-H",
                     std::to_string(heads), "-S", std::to_string(sectorsPerTrack), device});
        MkntfsProgress progress(callback);
        bool keepGoing = true;
        const ToolRun run = RunTool(
            argv, [&](std::string_view output) { keepGoing = progress.Feed(output) && keepGoing; },
            [&] { return keepGoing; });
        if (!run.started) {
            return Fail(run.error);
        }
        if (run.exitCode != 0 || !keepGoing) {
            return Fail(EIO);
        }
        return true;
    }

    Backend& backend_;
};

} // namespace

std::optional<std::string> MutexLockPath(const std::string& directory, std::string_view name) {
    if (name.empty() || name.size() > 200) {
        return std::nullopt;
    }
    std::string file;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        file += plain ? c : '_';
    }
    if (file.front() == '.') {
        file.front() = '_';
    }
    return directory + "/" + file + ".lock";
}

bool MkntfsProgress::Line(const std::string& segment) {
    const std::size_t percent = segment.find('%');
    if (percent != std::string::npos) {
        std::size_t begin = percent;
        while (begin > 0 && segment[begin - 1] >= '0' && segment[begin - 1] <= '9') {
            --begin;
        }
        if (begin < percent && percent - begin <= 3) {
            const auto value = ParseDecimal(segment.substr(begin, percent - begin));
            if (value && *value <= 100 && static_cast<int>(*value) != lastPercent_) {
                lastPercent_ = static_cast<int>(*value);
                std::uint32_t number = static_cast<std::uint32_t>(*value);
                if (callback_ != nullptr && !callback_(platform::kFormatProgress, 0, &number)) {
                    keepGoing_ = false;
                }
            }
            return true;
        }
    }
    return false;
}

bool MkntfsProgress::Feed(std::string_view output) {
    for (char c : output) {
        if (c != '\b' && c != '\r' && c != '\n') {
            pending_ += c;
            if (pending_.size() > 4096) {
                pending_.erase(0, pending_.size() - 4096);
            }
            continue;
        }
        const bool percent = Line(pending_);
        if (c == '\n' && !percent && !TrimRight(pending_).empty() && callback_ != nullptr) {
            if (!callback_(platform::kFormatStructureProgress, 0, nullptr)) {
                keepGoing_ = false;
            }
        }
        pending_.clear();
    }
    return keepGoing_;
}

std::optional<platform::VolumeInformation> ProbeVolume(const std::string& devicePath, int* error) {
    const int fd = ::open(devicePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = errno;
        return std::nullopt;
    }
    // Read the device, not what the page cache kept from before a format
    // that went around it.
    ::ioctl(fd, BLKFLSBUF, 0);
    blkid_probe probe = blkid_new_probe();
    if (probe == nullptr) {
        ::close(fd);
        *error = ENOMEM;
        return std::nullopt;
    }
    std::optional<platform::VolumeInformation> info;
    *error = EMEDIUMTYPE; // nothing recognised
    if (blkid_probe_set_device(probe, fd, 0, 0) == 0) {
        blkid_probe_enable_partitions(probe, 0);
        blkid_probe_enable_superblocks(probe, 1);
        blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID |
                                                     BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
        if (blkid_do_safeprobe(probe) == 0) {
            auto value = [&](const char* name) -> std::string {
                const char* data = nullptr;
                std::size_t length = 0;
                if (blkid_probe_lookup_value(probe, name, &data, &length) != 0 || data == nullptr) {
                    return {};
                }
                return std::string(data, strnlen(data, length));
            };
            const std::string type = value("TYPE");
            std::string fileSystem;
            if (type == "vfat") {
                fileSystem = value("VERSION") == "FAT32" ? "FAT32" : "FAT";
            } else if (type == "ntfs") {
                fileSystem = "NTFS";
            } else if (type == "exfat") {
                fileSystem = "exFAT";
            }
            if (!fileSystem.empty()) {
                platform::VolumeInformation found;
                found.fileSystem = fileSystem;
                found.label = value("LABEL");
                std::string digits;
                for (char c : value("UUID")) {
                    if (c != '-') {
                        digits += c;
                    }
                }
                if (digits.size() > 8) {
                    digits = digits.substr(digits.size() - 8);
                }
                found.serialNumber = ParseHex(digits).value_or(0);
                info = found;
                *error = 0;
            }
        }
    }
    blkid_free_probe(probe);
    ::close(fd);
    return info;
}

platform::LocalTime LinuxSystem::Now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    const time_t seconds = now.tv_sec;
    ::localtime_r(&seconds, &local);
    platform::LocalTime out;
    out.year = local.tm_year + 1900;
    out.month = local.tm_mon + 1;
    out.day = local.tm_mday;
    out.hour = local.tm_hour;
    out.minute = local.tm_min;
    out.second = local.tm_sec;
    out.millisecond = static_cast<int>(now.tv_nsec / 1000000);
    return out;
}

std::uint64_t LinuxSystem::MonotonicCounter() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL +
           static_cast<std::uint64_t>(now.tv_nsec);
}

void LinuxSystem::Sleep(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::optional<std::string> LinuxSystem::ErrorMessage(std::uint32_t code) {
    if (code > static_cast<std::uint32_t>(INT_MAX)) {
        return std::nullopt;
    }
    char buffer[256];
    const char* text = ::strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) {
        return std::nullopt;
    }
    return std::string(text);
}

std::optional<platform::VolumeInformation>
LinuxSystem::GetVolumeInformation(std::string_view rootPath) {
    const char letter = RootLetterOf(rootPath);
    const auto blocks = backend_.Blocks();
    const auto volume = letter ? blocks->VolumeByLetter(letter) : std::nullopt;
    if (!volume) {
        Fail(ENOENT);
        return std::nullopt;
    }
    const std::string& node =
        volume->partition ? volume->partition->devNode : volume->disk->devNode;
    int error = 0;
    auto info = ProbeVolume(backend_.DevicePath(node), &error);
    if (!info) {
        Fail(error);
    }
    return info;
}

bool LinuxSystem::SetVolumeLabel(std::string_view driveText, std::string_view label) {
    const char letter = RootLetterOf(driveText);
    const auto blocks = backend_.Blocks();
    const auto volume = letter ? blocks->VolumeByLetter(letter) : std::nullopt;
    if (!volume) {
        return Fail(ENOENT);
    }
    const std::string device =
        backend_.DevicePath(volume->partition ? volume->partition->devNode : volume->disk->devNode);
    int error = 0;
    const auto info = ProbeVolume(device, &error);
    if (!info) {
        return Fail(error);
    }
    std::vector<std::string> argv;
    if (info->fileSystem == "FAT32" || info->fileSystem == "FAT") {
        // FAT labels: at most 11 characters, stored in capitals, without the
        // characters FAT reserves.
        if (label.size() > 11) {
            return Fail(EINVAL);
        }
        for (char c : label) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte >= 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr) {
                return Fail(EINVAL);
            }
        }
        if (label.empty()) {
            argv = {"fatlabel", "-r", "--", device};
        } else {
            argv = {"fatlabel", "--", device, ToUpper(label)};
        }
    } else if (info->fileSystem == "NTFS") {
        // ntfslabel takes no "--", so a label that begins with "-" would be
        // read as options: such labels are refused.
        if (Utf8ToUtf16(label).size() > 128 || (!label.empty() && label.front() == '-')) {
            return Fail(EINVAL);
        }
        argv = {"ntfslabel", device, std::string(label)};
    } else {
        return Fail(EMEDIUMTYPE);
    }
    const ToolRun run = RunTool(argv, {});
    if (!run.started) {
        return Fail(run.error);
    }
    return run.exitCode == 0 ? true : Fail(EIO);
}

std::unique_ptr<platform::NamedMutex> LinuxSystem::OpenNamedMutex(std::string_view name) {
    return OpenLockFile(lockDirectory_, name, false);
}

std::unique_ptr<platform::NamedMutex> LinuxSystem::CreateNamedMutex(std::string_view name) {
    return OpenLockFile(lockDirectory_, name, true);
}

std::shared_ptr<platform::FormatLibrary> LinuxSystem::LoadFormatLibrary() {
    if (!FindTool("mkntfs")) {
        Fail(ENOENT);
        return nullptr;
    }
    return std::make_shared<MkntfsLibrary>(backend_);
}

} // namespace linuxbackend
