/*
 * Serves clocks, error texts, volume probing, labelling, formatting and named locks from POSIX
 * calls, libblkid and external tools. A volume operation turns a drive letter into a device node
 * through the backend's block snapshot. Labelling and formatting then claim that node exclusively,
 * check the write fence through the claimed descriptor, and only after that start a tool. A named
 * lock pairs an in-process gate with a file lock, taken in that order and given back in reverse.
 * Volume and lock failures leave an errno-style code for the caller next to the empty or false
 * result.
 */
#include "platform/linux/linux_system.h"

#include "platform/linux/label_tools.h"
#include "platform/linux/linux_storage.h"
#include "platform/linux/lock_file.h"
#include "platform/linux/mkntfs_progress.h"
#include "platform/linux/process_runner.h"
#include "platform/linux/text_util.h"
#include "platform/platform.h"
#include "platform/process_locks.h"
#include "platform/stop_request.h"

#include <algorithm>
#include <blkid/blkid.h>
#include <cerrno>
#include <chrono>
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
    // Waits until the gate is free, then takes it; the predicate makes a spurious wakeup harmless.
    // No owner is recorded, so a second Acquire without a Release in between blocks even on the
    // same thread. LockFileMutex avoids that for a single object with held_.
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
        // Notified after the inner scope has dropped mutex_, so the woken thread does not run
        // straight into it. One waiter is enough, since only one can take the gate.
        changed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool taken_ = false;
};

// Looks up and creates under one static mutex, so two threads opening the same path cannot end up
// with two gates. The map holds weak pointers: a gate lives as long as some lock object shares it,
// and an expired entry is replaced on the next call. The key is the path text, so all users of a
// lock must spell it the same way.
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

// Owns the descriptor and shares the gate. held_ has no lock of its own, so one object must not be
// used by two threads at once; each thread should open its own object by name.
class LockFileMutex final : public platform::NamedMutex {
public:
    LockFileMutex(int fd, std::shared_ptr<Gate> gate) : fd_(fd), gate_(std::move(gate)) {}
    // Release comes before the close because it still needs the descriptor. Closing alone would
    // drop the file lock but leave the gate taken, and every other object of this process on that
    // path would wait forever.
    ~LockFileMutex() override {
        Release();
        ::close(fd_);
    }
    LockFileMutex(const LockFileMutex&) = delete;
    LockFileMutex& operator=(const LockFileMutex&) = delete;

    // Waiting again while held returns true without counting, so a single Release undoes any
    // number of Waits.
    bool Wait() override {
        if (held_) {
            return true;
        }
        // With the gate first, only one object of this process per path gets as far as flock, and
        // the others wait here without holding the file lock.
        gate_->Acquire();
        // A signal can interrupt the blocking flock; the gate is kept and the call repeated. Other
        // errors end the wait.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                // errno is saved before the gate is released, because the calls in between may
                // change it. After a failed wait neither the gate nor the file lock is held.
                const int error = errno;
                gate_->Release();
                platform::SetLastError(static_cast<std::uint32_t>(error));
                return false;
            }
        }
        held_ = true;
        return true;
    }

    // Does nothing when the lock is not held, so the destructor can call it in either state. The
    // file lock is dropped before the gate opens, so the next object through the gate does not
    // meet this one's flock.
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

// Only opens the lock; the caller still has to call Wait. A name without a usable path gives
// EINVAL, a refused folder EPERM, and a refused file the code from OpenLockFile. The last two also
// leave a text with the path and the reason.
std::unique_ptr<platform::NamedMutex> OpenNamedLock(const std::string& directory,
                                                    std::string_view name, bool create) {
    const auto path = MutexLockPath(directory, name);
    if (!path) {
        Fail(EINVAL);
        return nullptr;
    }
    // The folder and the file are this user's alone; whatever else is found
    // there is refused, never waited on or followed (lock_file.h).
    if (const auto why = PrepareLockFolder(directory)) {
        SetNamedMutexRefusal(*path + " cannot be used: " + *why);
        Fail(EPERM);
        return nullptr;
    }
    int error = 0;
    std::string why;
    const int fd = OpenLockFile(*path, create, &error, &why);
    if (fd < 0) {
        SetNamedMutexRefusal(*path + " " + why);
        Fail(error);
        return nullptr;
    }
    return std::make_unique<LockFileMutex>(fd, GateFor(*path));
}

// Holds a volume's device exclusively (O_EXCL) for as long as it lives: the
// kernel refuses that while the volume is mounted (a lazily detached mount
// included, until its last file closes) or while another program holds it
// exclusively, and no one can mount or claim it in the meantime. Tools
// started meanwhile open the device without O_EXCL and are not hindered.
class ExclusiveVolume {
public:
    // Without O_CREAT, O_EXCL on a block device asks the kernel for an exclusive claim. When the
    // open fails, callers read errno for the reason, so Held() has to be checked before anything
    // else can change it. O_CLOEXEC keeps the claim from being inherited by the tools that are
    // started.
    explicit ExclusiveVolume(const std::string& device)
        : fd_(::open(device.c_str(), O_RDWR | O_EXCL | O_CLOEXEC)) {}
    bool Held() const { return fd_.Valid(); }
    int Get() const { return fd_.Get(); }

    // Zeroes the boot region at the start of the volume and the volume's
    // last sector (where NTFS keeps the boot sector's backup), so that a
    // file system cut off half-way is recognised by nobody.
    bool ClearBootSectors(std::uint32_t sectorBytes) {
        std::uint64_t size = 0;
        // A zero sector size is refused here because it is a divisor below.
        if (::ioctl(fd_.Get(), BLKGETSIZE64, &size) != 0 || sectorBytes == 0) {
            return false;
        }
        // One buffer serves both writes, so it is at least one sector long even where sectors
        // exceed 8192 bytes. The head write is cut to the volume's size on a very small volume.
        const std::vector<std::uint8_t> zeros(std::max<std::size_t>(8192, sectorBytes), 0);
        const std::size_t head =
            static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), size));
        bool ok = ::pwrite(fd_.Get(), zeros.data(), head, 0) == static_cast<ssize_t>(head);
        if (size >= 2 * sectorBytes) {
            // Rounds down to whole sectors, then steps back one. With 512-byte sectors and a size
            // of 1000300 bytes, 1953 whole sectors end at 999936, so the last one starts at
            // 999424.
            const off_t last = static_cast<off_t>(size / sectorBytes * sectorBytes - sectorBytes);
            // The write stands left of "&& ok" so that it is still made after the head write has
            // failed. The fsync below is ordered the same way.
            ok = ::pwrite(fd_.Get(), zeros.data(), sectorBytes, last) ==
                     static_cast<ssize_t>(sectorBytes) &&
                 ok;
        }
        // The zeros must reach the device before BLKFLSBUF drops the cached blocks, so that later
        // readers see what is really on it.
        ok = ::fsync(fd_.Get()) == 0 && ok;
        ::ioctl(fd_.Get(), BLKFLSBUF, 0);
        return ok;
    }

private:
    UniqueFd fd_;
};

// Keeps a reference to the backend, which therefore has to outlive the library object. Run does
// the work; FormatEx turns its result into the closing callback.
class MkntfsLibrary final : public platform::FormatLibrary {
public:
    explicit MkntfsLibrary(Backend& backend) : backend_(backend) {}

    // The outcome is reported as one byte behind the kFormatDone pointer: 1 for success, 0 for
    // failure or a stop. That byte is a local variable, so the callback must read it during the
    // call. The media type is ignored.
    void FormatEx(std::string_view rootPath, platform::MediaType, std::string_view fileSystem,
                  std::string_view label, bool quick, std::uint32_t clusterSize,
                  platform::FormatCallback callback) override {
        std::uint8_t success =
            Run(rootPath, fileSystem, label, quick, clusterSize, callback) ? 1 : 0;
        if (callback != nullptr) {
            callback(platform::kFormatDone, 0, &success); // exactly once per call
        }
    }

private:
    // Goes from cheap checks to the irreversible step: resolve the letter, claim the volume, check
    // the fence, collect the geometry, ask the callback once, then run mkntfs. Nothing is written
    // to the volume before the tool starts, so the earlier failures leave it as it was.
    bool Run(std::string_view rootPath, std::string_view fileSystem, std::string_view label,
             bool quick, std::uint32_t clusterSize, platform::FormatCallback callback) {
        if (!EqualsNoCase(fileSystem, "NTFS")) {
            return Fail(EINVAL);
        }
        const char letter = RootLetterOf(rootPath);
        const auto blocks = backend_.Blocks();
        // RootLetterOf gives 0 for text that is no root path, and then no lookup is made. A volume
        // found without a partition is the whole disk, which is why the device falls back to the
        // disk's node and the start to 0.
        const auto volume = letter ? blocks->VolumeByLetter(letter) : std::nullopt;
        if (!volume) {
            return Fail(ENOENT);
        }
        const DiskEntry& disk = *volume->disk;
        const std::string device =
            backend_.DevicePath(volume->partition ? volume->partition->devNode : disk.devNode);
        const std::uint64_t start512 = volume->partition ? volume->partition->start512 : 0;
        // The whole run holds the volume exclusively: a volume that is still
        // mounted (also lazily, with files open) or held is not formatted.
        ExclusiveVolume exclusive(device);
        if (!exclusive.Held()) {
            return Fail(errno);
        }
        // mkntfs opens the device by its name: only the disk the running job
        // writes. While that disk is held open its name cannot go to another.
        if (!platform::WriteFenceAdmits(InstanceOfDevice(disk, exclusive.Get()))) {
            return Fail(static_cast<int>(platform::kErrorOutsideWriteFence));
        }
        // These values stay in use when the disk cannot be opened or reports a zero head or sector
        // count. Geometry is taken from the whole disk, and failing to read it does not stop the
        // format.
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
        // A cluster size of 0 passes no option and leaves the choice to mkntfs.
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

        // The callback answers false to stop the run: asked with every piece
        // of progress, and while mkntfs works silently.
        bool keepGoing = callback == nullptr || callback(platform::kFormatStillWorking, 0, nullptr);
        // Stopping here needs no cleanup, since mkntfs has not been started.
        if (!keepGoing) {
            return Fail(ECANCELED);
        }
        // keepGoing only ever goes from true to false. After the first refusal the callback is not
        // asked again, so a later "yes" cannot revive a stopped run.
        auto ask = [&](std::uint32_t command, void* data) {
            if (keepGoing && !callback(command, 0, data)) {
                keepGoing = false;
            }
        };
        // The percentage is passed as a pointer to the lambda's own parameter, so a callback must
        // read it at once and not keep the pointer.
        MkntfsProgress progress(
            [&](std::uint32_t percent) { ask(platform::kFormatProgress, &percent); },
            [&] { ask(platform::kFormatStructureProgress, nullptr); });
        ToolOptions options;
        options.onOutput = [&](std::string_view output) { progress.Feed(output); };
        auto lastAsked = std::chrono::steady_clock::now();
        // Limits the still-working question to one in 100 ms, however often this is polled. With
        // polls at 40, 80 and 120 ms after the start, the first question goes out at 120. Progress
        // reports do not reset the interval.
        options.keepGoing = [&] {
            const auto now = std::chrono::steady_clock::now();
            if (keepGoing && now - lastAsked >= std::chrono::milliseconds(100)) {
                lastAsked = now;
                ask(platform::kFormatStillWorking, nullptr);
            }
            return keepGoing;
        };
        const ToolRun run = RunTool(argv, options);
        if (!run.started) {
            return Fail(run.error);
        }
        // Finish runs before keepGoing is tested, so a refusal given while it runs still counts as
        // a stop.
        progress.Finish();
        // A refusal that arrives just as mkntfs ends counts as a cancel too, even if the tool was
        // not stopped. The file system is then wiped although it may be complete, so a cancelled
        // run does not leave a usable volume that the caller believes was not made.
        if (run.stopped || !keepGoing) {
            // mkntfs may have written part of a file system: leave none.
            exclusive.ClearBootSectors(disk.logicalBlock);
            return Fail(ECANCELED);
        }
        // Each nonzero exit becomes EIO; the tool's own code is not passed on.
        if (run.exitCode != 0) {
            return Fail(EIO);
        }
        return true;
    }

    Backend& backend_;
};

} // namespace

// Refuses names over 200 bytes as well, which keeps the result with its suffix under Linux's limit
// of 255 bytes for a file name. The mapping is not unique: "a/b" and "a_b" both give "a_b.lock"
// and so share one lock.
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
    // A leading dot is replaced so that the file is not hidden: "../x" first becomes ".._x" and
    // then "_._x".
    if (file.front() == '.') {
        file.front() = '_';
    }
    return directory + "/" + file + ".lock";
}

// Sets *error on each path: the errno of the open, ENOMEM, EMEDIUMTYPE when nothing usable is
// found, or 0 on success. The pointer must not be null.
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
    // Offset 0 and size 0 make libblkid look at the device from its start to its end.
    if (blkid_probe_set_device(probe, fd, 0, 0) == 0) {
        blkid_probe_enable_partitions(probe, 0);
        blkid_probe_enable_superblocks(probe, 1);
        blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID |
                                                     BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
        // The safe probe returns 0 only for a single clear result. Finding nothing and finding
        // several conflicting signatures both leave EMEDIUMTYPE in place.
        if (blkid_do_safeprobe(probe) == 0) {
            // Gives an empty string for a value the probe does not have. The reported length may
            // include the closing NUL, so strnlen trims it.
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
            // libblkid calls every FAT width "vfat"; the version tells FAT32 from the smaller
            // ones. A type outside this list, such as ext4, leaves the name empty and counts as
            // not recognised.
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
                // Keeps the low 32 bits of a longer serial. A FAT "1234-ABCD" becomes 0x1234ABCD,
                // while an NTFS "0123456789ABCDEF" is cut to 0x89ABCDEF. Text that does not parse
                // gives 0.
                if (digits.size() > 8) {
                    digits = digits.substr(digits.size() - 8);
                }
                found.serialNumber = ParseHex(digits).value_or(0);
                info = found;
                *error = 0;
            }
        }
    }
    // The probe works on the descriptor but does not own it, so it is freed first and the
    // descriptor closed separately.
    blkid_free_probe(probe);
    ::close(fd);
    return info;
}

// Seconds and milliseconds come from one clock reading, so they belong together. tm counts years
// from 1900 and months from 0, hence the offsets: 124 and 0 become 2024 and 1.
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

// Nanoseconds, matching the frequency of 1000000000 in the header. The starting point is
// arbitrary, so only differences mean anything; setting the wall clock does not make the value
// jump.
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
    // This is the GNU form, which may return a constant string and leave the buffer untouched, so
    // the returned pointer is the one to use.
    const char* text = ::strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    // glibc answers an unknown code with "Unknown error N"; that is turned into nullopt so that
    // callers can tell it from a real text.
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) {
        return std::nullopt;
    }
    return std::string(text);
}

// Probes read-only and without an exclusive claim, so a mounted volume can be queried too.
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

// The file system is probed first because it decides which label command is built; LabelCommand
// gives its own code when it refuses. Only then is the volume claimed and the tool run.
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
    int refused = 0;
    const auto argv = LabelCommand(info->fileSystem, device, label, &refused);
    if (!argv) {
        return Fail(refused);
    }
    // Labelled only while nobody else has the volume mounted or held.
    ExclusiveVolume exclusive(device);
    if (!exclusive.Held()) {
        return Fail(errno);
    }
    // The fence is asked about the claimed descriptor, not the name, so the disk that is checked
    // is the one being held.
    if (!platform::WriteFenceAdmits(InstanceOfDevice(*volume->disk, exclusive.Get()))) {
        return Fail(static_cast<int>(platform::kErrorOutsideWriteFence));
    }
    // A stop of the job ends the tool (SIGTERM, then SIGKILL after half a
    // second) rather than waiting for it: the label step is a step of the job.
    if (platform::StopRequested()) {
        return Fail(ECANCELED);
    }
    ToolOptions options;
    options.keepGoing = [] { return !platform::StopRequested(); };
    const ToolRun run = RunTool(*argv, options);
    if (!run.started) {
        return Fail(run.error);
    }
    // Tested before the exit code, because the exit status of a tool that was ended early says
    // nothing about the label.
    if (run.stopped) {
        return Fail(ECANCELED);
    }
    return run.exitCode == 0 ? true : Fail(EIO);
}

// Does not create the lock file, so a mutex that nobody has created is an error here. The lock is
// not yet taken on return.
std::unique_ptr<platform::NamedMutex> LinuxSystem::OpenNamedMutex(std::string_view name) {
    return OpenNamedLock(lockDirectory_, name, false);
}

std::unique_ptr<platform::NamedMutex> LinuxSystem::CreateNamedMutex(std::string_view name) {
    return OpenNamedLock(lockDirectory_, name, true);
}

// Looks for the tool up front, so a system without mkntfs fails with ENOENT here and not in the
// middle of a format.
std::shared_ptr<platform::FormatLibrary> LinuxSystem::LoadFormatLibrary() {
    if (!FindTool("mkntfs")) {
        Fail(ENOENT);
        return nullptr;
    }
    return std::make_shared<MkntfsLibrary>(backend_);
}

} // namespace linuxbackend

namespace linuxbackend {

// For device 1234:abcd the list "1234:abcd:u,1234:ABCD:t" gives "t": the entries are compared as
// numbers, and the later one replaces the earlier.
std::string QuirkFlagsOf(std::string_view list, std::uint16_t vendorId, std::uint16_t productId) {
    // Four digits at most, so the value fits 16 bits. One character that is not a hex digit
    // rejects the whole text, a space or "0x" included.
    const auto hex16 = [](std::string_view text) -> std::optional<std::uint16_t> {
        if (text.empty() || text.size() > 4) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (const char c : text) {
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) {
                return std::nullopt;
            }
            value = value * 16 + static_cast<unsigned>(digit);
        }
        return static_cast<std::uint16_t>(value);
    };
    std::string flags;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        // The npos case needs its own branch: npos + 1 wraps to 0, and substr(0) would hand back
        // the whole list and loop forever.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        // Trims the newline that ends a sysfs value, which would otherwise become part of the last
        // entry's flags.
        while (!entry.empty() && (entry.back() == '\n' || entry.back() == ' ')) {
            entry.remove_suffix(1);
        }
        const std::size_t first = entry.find(':');
        const std::size_t second =
            first == std::string_view::npos ? first : entry.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        const auto vid = hex16(entry.substr(0, first));
        const auto pid = hex16(entry.substr(first + 1, second - first - 1));
        if (vid && pid && *vid == vendorId && *pid == productId) {
            // Overwrites without leaving the loop, so that the last match wins. A later match with
            // empty flags clears the earlier ones.
            flags = std::string(entry.substr(second + 1));
        }
    }
    return flags;
}

// Keeps two cases apart: nullopt when the parameter cannot be read, an empty string when the list
// does not name the device.
std::optional<std::string> LinuxSystem::UsbStorageQuirks(std::uint16_t vendorId,
                                                         std::uint16_t productId) {
    const auto list = backend_.root().ReadRaw("/sys/module/usb_storage/parameters/quirks", 4096);
    if (!list) {
        return std::nullopt;
    }
    return QuirkFlagsOf(*list, vendorId, productId);
}

} // namespace linuxbackend
