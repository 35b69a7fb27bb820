// System services of the simulated machine: the clock (real, or fixed by the
// bench), the program's waits scaled by the time scale, error texts, volume
// information by probing the volume's bytes, labels written by the real
// tools on a copy of the volume's bytes, the named mutex and the format
// library.

#include "platform/linux/label_tools.h"
#include "platform/linux/process_runner.h"
#include "platform/platform.h"
#include "platform/sim/format_library.h"
#include "platform/sim/named_mutex.h"
#include "platform/sim/sim_views.h"
#include "platform/sim/volume_probe.h"
#include "platform/stop_request.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <span>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sim {
namespace {

std::optional<char> LetterOfRoot(std::string_view root, bool backslash) {
    const std::size_t size = backslash ? 3 : 2;
    if (root.size() != size || root[1] != ':' || (backslash && root[2] != '\\')) {
        return std::nullopt;
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
    if (letter < 'C' || letter > 'Z') {
        return std::nullopt;
    }
    return letter;
}

class SimSystem final : public platform::System {
public:
    explicit SimSystem(MachineImpl& machine) : m_(machine) {}

    platform::LocalTime Now() override {
        if (const auto& fixed = m_.bench().localTime) {
            return platform::LocalTime{fixed->year,   fixed->month,  fixed->day,        fixed->hour,
                                       fixed->minute, fixed->second, fixed->millisecond};
        }
        const auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        std::tm local{};
        ::localtime_r(&seconds, &local);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000;
        return platform::LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                   local.tm_hour,        local.tm_min,     local.tm_sec,
                                   static_cast<int>(ms)};
    }

    std::uint64_t MonotonicCounter() override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
    std::uint64_t MonotonicFrequency() override { return 1'000'000'000; }

    void Sleep(std::uint32_t milliseconds) override { m_.Sleep(milliseconds); }

    // The wait is scaled as a whole; `stopped` is asked every kStopCheckMs of
    // real time, so a stop ends a stretched wait as soon as an unscaled one.
    bool SleepUnless(std::uint32_t milliseconds, const std::function<bool()>& stopped) override {
        using Clock = std::chrono::steady_clock;
        const auto length = std::chrono::duration<double, std::milli>(
            static_cast<double>(milliseconds) * std::max(0.0, m_.options().timeScale));
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(length);
        for (;;) {
            if (stopped()) {
                return false;
            }
            const auto now = Clock::now();
            if (now >= end) {
                return true;
            }
            std::this_thread::sleep_for(
                std::min<Clock::duration>(end - now, std::chrono::milliseconds(kStopCheckMs)));
        }
    }

    std::optional<std::string> ErrorMessage(std::uint32_t code) override {
        if (code == 0 || code > 4095) {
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
    GetVolumeInformation(std::string_view rootPath) override {
        const auto letter = LetterOfRoot(rootPath, true);
        if (!letter) {
            platform::SetLastError(EINVAL);
            return std::nullopt;
        }
        if (auto fault = m_.TakeFault(std::string("volume:") + *letter, "volumeInformation")) {
            platform::SetLastError(fault->kind == "timeout" ? ETIMEDOUT : EIO);
            return std::nullopt;
        }
        const auto bytes = m_.VolumeBytesOf(*letter);
        if (!bytes) {
            return std::nullopt;
        }
        const auto probed = ProbeFileSystem(bytes->disk->imagePath(), bytes->offset, bytes->length);
        if (!probed) {
            platform::SetLastError(EMEDIUMTYPE); // not a file system the system mounts
            return std::nullopt;
        }
        // Reading the volume mounts it.
        m_.SetMounted(*letter, true);
        platform::VolumeInformation info;
        info.fileSystem = probed->fileSystem;
        info.serialNumber = probed->serial;
        info.label =
            m_.KeptLabel(bytes->diskId, bytes->startSector, probed->serial).value_or(probed->label);
        return info;
    }

    bool SetVolumeLabel(std::string_view driveText, std::string_view label) override {
        const auto letter = LetterOfRoot(driveText, false);
        if (!letter) {
            platform::SetLastError(EINVAL);
            return false;
        }
        if (auto fault = m_.TakeFault(std::string("volume:") + *letter, "setLabel")) {
            platform::SetLastError(fault->kind == "timeout" ? ETIMEDOUT : EIO);
            return false;
        }
        const auto bytes = m_.VolumeBytesOf(*letter);
        if (!bytes) {
            return false;
        }
        if (!platform::WriteFenceAdmits(bytes->diskInstance)) {
            platform::SetLastError(platform::kErrorOutsideWriteFence);
            return false;
        }
        const auto probed = ProbeFileSystem(bytes->disk->imagePath(), bytes->offset, bytes->length);
        if (!probed) {
            platform::SetLastError(EMEDIUMTYPE);
            return false;
        }
        // Like the system's own label step: only while no other program
        // holds the volume.
        if (const auto state = m_.VolumeByLetter(*letter); state && state->holders > 0) {
            platform::SetLastError(EBUSY);
            return false;
        }
        return WriteLabel(*bytes, *probed, std::string(label));
    }

    std::string SystemDirectory() override { return m_.bench().systemDirectory; }

    std::unique_ptr<platform::NamedMutex> OpenNamedMutex(std::string_view name) override {
        return OpenFileMutex(m_.options().stateDir / "locks", name, true);
    }
    std::unique_ptr<platform::NamedMutex> CreateNamedMutex(std::string_view name) override {
        return OpenFileMutex(m_.options().stateDir / "locks", name, false);
    }

    std::shared_ptr<platform::FormatLibrary> LoadFormatLibrary() override {
        return CreateFormatLibrary(m_);
    }

    // The simulated host keeps the list the bench implies: "t" for a device
    // whose bridge has noAtaPassThrough.
    std::optional<std::string> UsbStorageQuirks(std::uint16_t vendorId,
                                                std::uint16_t productId) override {
        bool refused = false;
        const std::function<void(const UsbHubDesc&)> walk = [&](const UsbHubDesc& hub) {
            for (const UsbPortDesc& port : hub.ports) {
                if (port.device && port.device->vendorId == vendorId &&
                    port.device->productId == productId && port.device->bridge &&
                    port.device->bridge->noAtaPassThrough) {
                    refused = true;
                }
                if (port.hub) {
                    walk(*port.hub);
                }
            }
        };
        for (const UsbControllerDesc& controller : m_.bench().controllers) {
            if (controller.rootHub) {
                walk(*controller.rootHub);
            }
        }
        return std::string(refused ? "t" : "");
    }

private:
    // The label goes through the same tools and rules as on a real device
    // (fatlabel, ntfslabel; platform/linux/label_tools.h), run on a copy of
    // the volume's bytes: a nameless sparse file in the state folder (handed
    // to the tool as /dev/fd/3) that holds the volume's allocated extents.
    // What the tool leaves there is written back into the image, so the
    // label is in the image for any user (no loop device, no root needed).
    bool WriteLabel(const MachineImpl::VolumeBytes& bytes, const ProbedFileSystem& probed,
                    const std::string& label) {
        int refused = 0;
        if (!linuxbackend::LabelCommand(probed.fileSystem, "", label, &refused)) {
            platform::SetLastError(static_cast<std::uint32_t>(refused));
            return false;
        }
        if (platform::StopRequested()) {
            platform::SetLastError(ECANCELED);
            return false;
        }
        const std::uint64_t sector = bytes.disk->sectorBytes();
        UniqueFile copy(
            ::open(m_.options().stateDir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        UniqueFile image(::open(bytes.disk->imagePath().c_str(), O_RDONLY | O_CLOEXEC));
        if (copy.fd < 0 || image.fd < 0 ||
            ::ftruncate(copy.fd, static_cast<off_t>(bytes.length)) != 0 ||
            !ForEachExtent(image.fd, bytes.offset, bytes.length, sector,
                           [&](std::uint64_t at, std::span<std::uint8_t> data) {
                               return ::pwrite(copy.fd, data.data(), data.size(),
                                               static_cast<off_t>(at)) ==
                                      static_cast<ssize_t>(data.size());
                           })) {
            platform::SetLastError(EIO);
            return false;
        }
        auto argv = linuxbackend::LabelCommand(probed.fileSystem, "/dev/fd/3", label, &refused);
        if (probed.fileSystem == "NTFS") {
            // ntfslabel looks up whether its device is mounted and finds no
            // name for a nameless file; this copy is ours alone.
            argv->insert(argv->begin() + 1, "--force");
        }
        // A stop of the job ends the tool, as on a real device.
        linuxbackend::ToolOptions options;
        options.keepGoing = [] { return !platform::StopRequested(); };
        options.passDescriptor = copy.fd;
        const linuxbackend::ToolRun run = linuxbackend::RunTool(*argv, options);
        if (run.stopped) {
            platform::SetLastError(ECANCELED);
            return false;
        }
        if (!run.started || run.exitCode != 0 ||
            !ForEachExtent(copy.fd, 0, bytes.length, sector,
                           [&](std::uint64_t at, std::span<std::uint8_t> data) {
                               return bytes.disk->WriteBlocks(bytes.startSector + at / sector,
                                                              data);
                           })) {
            platform::SetLastError(EIO);
            return false;
        }
        return true;
    }

    struct UniqueFile {
        explicit UniqueFile(int f) : fd(f) {}
        ~UniqueFile() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        UniqueFile(const UniqueFile&) = delete;
        UniqueFile& operator=(const UniqueFile&) = delete;
        int fd;
    };

    // Hands each allocated extent of [offset, offset + length) of a file to
    // `use` in pieces of whole sectors, with its place relative to offset.
    static bool
    ForEachExtent(int fd, std::uint64_t offset, std::uint64_t length, std::uint64_t sector,
                  const std::function<bool(std::uint64_t, std::span<std::uint8_t>)>& use) {
        constexpr std::uint64_t kPiece = 1 << 20;
        std::vector<std::uint8_t> buffer(kPiece);
        const std::uint64_t end = offset + length;
        std::uint64_t at = offset;
        while (at < end) {
            const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
            if (data < 0) {
                return errno == ENXIO; // no data after `at`
            }
            if (static_cast<std::uint64_t>(data) >= end) {
                return true;
            }
            const off_t hole = ::lseek(fd, data, SEEK_HOLE);
            if (hole < 0) {
                return false;
            }
            // Whole sectors around the extent, inside the range.
            std::uint64_t from =
                offset + (static_cast<std::uint64_t>(data) - offset) / sector * sector;
            const std::uint64_t to = std::min<std::uint64_t>(
                end, offset + (static_cast<std::uint64_t>(hole) - offset + sector - 1) / sector *
                                  sector);
            while (from < to) {
                const std::size_t n = static_cast<std::size_t>(std::min(to - from, kPiece));
                const std::span<std::uint8_t> piece(buffer.data(), n);
                if (::pread(fd, piece.data(), n, static_cast<off_t>(from)) !=
                        static_cast<ssize_t>(n) ||
                    !use(from - offset, piece)) {
                    return false;
                }
                from += n;
            }
            at = to;
        }
        return true;
    }

    MachineImpl& m_;
};

} // namespace

std::unique_ptr<platform::System> CreateSimSystem(MachineImpl& machine) {
    return std::make_unique<SimSystem>(machine);
}

} // namespace sim
