// The simulated NTFS format library. FormatEx runs the real mkntfs (ntfs-3g)
// for the volume under the root path:
//
// mkntfs takes no offset for a file, so it formats a nameless sparse
// temporary file (O_TMPFILE in the state folder, handed to it as
// /dev/fd/3) of the volume's size, told the volume's sector size,
// partition start and disk geometry (so that the boot sector is the one the
// volume needs). Afterwards only the allocated extents of the file
// (SEEK_DATA / SEEK_HOLE) are copied into the disk image at the volume's
// offset: what mkntfs did not write keeps the volume's old bytes, exactly as
// on a device. A full format first zeroes the volume in the image by punching
// holes, a hundredth at a time with its percentage (what mkntfs's "zeroes"
// phase reports), and then runs mkntfs's quick format: the disk stays sparse
// and the host never holds the volume's size in a file. Nothing named is
// left in the state folder, also when the process is killed.
//
// Its output becomes the callback's commands (platform/linux/mkntfs_progress.h),
// and exactly one done command (11) ends every call, before FormatEx returns,
// with the outcome. The callback is asked while the library works (also
// with kFormatStillWorking while mkntfs is silent); when it answers false,
// mkntfs is ended and waited for, the volume's boot sectors are cleared when
// anything may have been written, and done reports failure. Refused, with
// done(failure) and mkntfs not run: a root path that is not a volume's
// "X:\", a file system other than NTFS, a volume that is locked or held open
// by another program. Scripted faults: target "volume:<letter>", operation
// "format": kind "fail" fails the format without running mkntfs, "timeout"
// returns without any done command; "write" faults of the volume or its disk
// act on the zeroing and the copy (the run fails, and no half-written file
// system is left).

#include "platform/sim/format_library.h"

#include "platform/linux/mkntfs_progress.h"
#include "platform/linux/process_runner.h"
#include "platform/platform.h"
#include "platform/sim/format_library_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace sim {
namespace {

constexpr std::size_t kCopyChunkBytes = 1 << 20;
constexpr std::uint64_t kBootRegionBytes = 8192;

// A file without a name in the state folder (or, where the folder's file
// system has no O_TMPFILE, one unlinked at once).
class TempImage {
public:
    explicit TempImage(const std::filesystem::path& folder) {
        fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            std::string pattern = (folder / ".mkntfs-XXXXXX").string();
            fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
            if (fd_ >= 0) {
                ::unlink(pattern.c_str());
            }
        }
    }
    ~TempImage() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    TempImage(const TempImage&) = delete;
    TempImage& operator=(const TempImage&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

class MkntfsFormatLibrary final : public platform::FormatLibrary {
public:
    MkntfsFormatLibrary(Machine& machine, std::string mkntfs)
        : machine_(machine), mkntfs_(std::move(mkntfs)) {}

    void FormatEx(std::string_view rootPath, platform::MediaType /*media*/,
                  std::string_view fileSystem, std::string_view label, bool quick,
                  std::uint32_t clusterSize, platform::FormatCallback callback) override {
        if (rootPath.size() == 3 && rootPath[1] == ':' && rootPath[2] == '\\') {
            const char letter = rootPath[0];
            if (const auto fault = machine_.TakeFault(std::string("volume:") + letter, "format")) {
                if (fault->kind == "timeout") {
                    return; // gone without a done command
                }
                Done(callback, false);
                return;
            }
        }
        Run run{callback};
        Done(callback, Format(run, rootPath, fileSystem, label, quick, clusterSize));
    }

private:
    // One call's state: whether the callback still wants the run.
    struct Run {
        platform::FormatCallback callback;
        bool keepGoing = true;
        std::chrono::steady_clock::time_point lastAsked{};
        bool Ask(std::uint32_t command, void* data) {
            if (keepGoing && !callback(command, 0, data)) {
                keepGoing = false;
            }
            lastAsked = std::chrono::steady_clock::now();
            return keepGoing;
        }
        bool StillWanted() {
            if (keepGoing &&
                std::chrono::steady_clock::now() - lastAsked >= std::chrono::milliseconds(100)) {
                Ask(platform::kFormatStillWorking, nullptr);
            }
            return keepGoing;
        }
    };

    static void Done(platform::FormatCallback callback, bool success) {
        std::uint8_t flag = success ? 1 : 0;
        callback(platform::kFormatDone, 0, &flag);
    }

    // A write of the volume's blocks passes the scripted faults first.
    bool WriteAllowed(Disk& disk, std::uint64_t lba, std::uint64_t blocks) {
        return !machine_.TakeTransferFault(disk, "write", lba, blocks);
    }

    // Clears the boot region at the volume's start and its last sector (the
    // boot sector's backup), so that a run cut off leaves no file system.
    static void ClearBootSectors(Disk& disk, const VolumeState& volume) {
        const std::uint64_t sector = disk.sectorBytes();
        const std::uint64_t head =
            std::min<std::uint64_t>(volume.sectors, (kBootRegionBytes + sector - 1) / sector);
        disk.ZeroBlocks(volume.startSector, head);
        if (volume.sectors > head) {
            disk.ZeroBlocks(volume.startSector + volume.sectors - 1, 1);
        }
    }

    // What mkntfs's full format does first: zero the whole volume, with the
    // percentages it reports.
    bool ZeroVolume(Run& run, Disk& disk, const VolumeState& volume) {
        run.Ask(platform::kFormatStructureProgress, nullptr);
        std::uint64_t done = 0;
        for (std::uint32_t percent = 0; percent <= 100; ++percent) {
            const std::uint64_t until = volume.sectors * percent / 100;
            if (until > done) {
                if (!WriteAllowed(disk, volume.startSector + done, until - done) ||
                    !disk.ZeroBlocks(volume.startSector + done, until - done)) {
                    return false;
                }
                done = until;
            }
            if (!run.Ask(platform::kFormatProgress, &percent)) {
                return false;
            }
        }
        return true;
    }

    // Copies the allocated extents of the formatted file into the disk at
    // the volume's first sector, the boot region last.
    bool CopyExtents(Run& run, const TempImage& temp, Disk& disk, const VolumeState& volume) {
        const std::uint64_t sector = disk.sectorBytes();
        const std::uint64_t volumeBytes = volume.sectors * sector;
        const std::uint64_t bootEnd =
            std::min(volumeBytes, (kBootRegionBytes + sector - 1) / sector * sector);
        std::vector<std::uint8_t> chunk(kCopyChunkBytes);
        auto copy = [&](std::uint64_t begin, std::uint64_t end) {
            while (begin < end) {
                if (!run.StillWanted()) {
                    return false;
                }
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, chunk.size()));
                const ssize_t got = ::pread(temp.fd(), chunk.data(), n, static_cast<off_t>(begin));
                const std::uint64_t lba = volume.startSector + begin / sector;
                if (got != static_cast<ssize_t>(n) || !WriteAllowed(disk, lba, n / sector) ||
                    !disk.WriteBlocks(lba, std::span<const std::uint8_t>(chunk.data(), n))) {
                    return false;
                }
                begin += n;
            }
            return true;
        };
        off_t at = static_cast<off_t>(bootEnd);
        while (static_cast<std::uint64_t>(at) < volumeBytes) {
            const off_t data = ::lseek(temp.fd(), at, SEEK_DATA);
            if (data < 0) {
                if (errno != ENXIO) { // ENXIO: no data after `at`
                    return false;
                }
                break;
            }
            const off_t hole = ::lseek(temp.fd(), data, SEEK_HOLE);
            if (hole < 0) {
                return false;
            }
            // Whole sectors around the extent.
            const std::uint64_t begin = static_cast<std::uint64_t>(data) / sector * sector;
            const std::uint64_t end = std::min<std::uint64_t>(
                (static_cast<std::uint64_t>(hole) + sector - 1) / sector * sector, volumeBytes);
            if (!copy(std::max(begin, bootEnd), end)) {
                return false;
            }
            at = static_cast<off_t>(end);
        }
        return copy(0, bootEnd);
    }

    bool Format(Run& run, std::string_view rootPath, std::string_view fileSystem,
                std::string_view label, bool quick, std::uint32_t clusterSize) {
        if (rootPath.size() != 3 || rootPath[1] != ':' || rootPath[2] != '\\' ||
            fileSystem != "NTFS") {
            return false;
        }
        const std::optional<VolumeState> volume = machine_.VolumeByLetter(rootPath[0]);
        if (!volume || volume->lockedBy != platform::kNullHandle || volume->holders > 0) {
            return false;
        }
        if (!platform::WriteFenceAdmits(volume->diskInstance)) {
            platform::SetLastError(platform::kErrorOutsideWriteFence);
            return false; // a disk other than the one the job writes
        }
        Disk* disk = machine_.FindDisk(volume->diskId);
        if (disk == nullptr || volume->sectors == 0) {
            return false;
        }
        if (!run.Ask(platform::kFormatStillWorking, nullptr)) {
            return false; // stopped before anything was written
        }
        const std::uint64_t volumeBytes = volume->sectors * disk->sectorBytes();
        TempImage temp(machine_.options().stateDir);
        if (!temp.ok() || ::ftruncate(temp.fd(), static_cast<off_t>(volumeBytes)) != 0) {
            return false;
        }
        if (!quick && !ZeroVolume(run, *disk, *volume)) {
            ClearBootSectors(*disk, *volume);
            return false;
        }
        const std::vector<std::string> argv = {mkntfs_,
                                               "-F",
                                               "-Q",
                                               "-c",
                                               std::to_string(clusterSize),
                                               "-s",
                                               std::to_string(disk->sectorBytes()),
                                               "-p",
                                               std::to_string(volume->startSector),
                                               "-H",
                                               std::to_string(disk->desc().heads),
                                               "-S",
                                               std::to_string(disk->desc().sectorsPerTrack),
                                               "-L",
                                               std::string(label),
                                               "/dev/fd/3"};
        linuxbackend::MkntfsProgress parser(
            [&run](std::uint32_t percent) { run.Ask(platform::kFormatProgress, &percent); },
            [&run] { run.Ask(platform::kFormatStructureProgress, nullptr); });
        linuxbackend::ToolOptions options;
        options.onOutput = [&parser](std::string_view output) { parser.Feed(output); };
        options.keepGoing = [&run] { return run.StillWanted(); };
        options.passDescriptor = temp.fd();
        const linuxbackend::ToolRun tool = linuxbackend::RunTool(argv, options);
        parser.Finish();
        if (!tool.started || tool.stopped || !run.keepGoing || tool.exitCode != 0) {
            // On a device, mkntfs writes as it goes: a stopped run (or one
            // after the zeroing) leaves no file system behind.
            if (tool.stopped || !run.keepGoing || !quick) {
                ClearBootSectors(*disk, *volume);
            }
            return false;
        }
        if (!CopyExtents(run, temp, *disk, *volume)) {
            ClearBootSectors(*disk, *volume);
            return false;
        }
        return true;
    }

    Machine& machine_;
    std::string mkntfs_;
};

} // namespace

std::shared_ptr<platform::FormatLibrary> CreateFormatLibrary(Machine& machine) {
    const std::string mkntfs =
        FindExecutable({"/usr/sbin/mkntfs", "/sbin/mkntfs", "/usr/bin/mkntfs", "/bin/mkntfs"});
    if (mkntfs.empty()) {
        return nullptr;
    }
    return std::make_shared<MkntfsFormatLibrary>(machine, mkntfs);
}

} // namespace sim
