// The simulated NTFS format library. FormatEx runs the real mkntfs (ntfs-3g)
// for the volume under the root path:
//
// mkntfs takes no offset for a file, so it formats a fresh sparse temporary
// file of the volume's size in the state folder, told the volume's sector
// size, partition start and disk geometry (so that the boot sector is the
// one the volume needs). Afterwards only the allocated extents of the file
// (SEEK_DATA / SEEK_HOLE) are copied into the disk image at the volume's
// offset: what mkntfs did not write keeps the volume's old bytes, exactly as
// on a device, and zeros that a full format writes become holes again.
//
// Its output becomes the callback's commands (format_library_progress.h),
// and exactly one done command (11) ends every call, before FormatEx returns,
// with the outcome. Refused, with done(failure) and mkntfs not run: a root
// path that is not a volume's "X:\", a file system other than NTFS, a volume
// that is locked or held open by another program. Scripted faults (target
// "volume:<letter>", operation "format"): kind "fail" fails the format
// without running mkntfs; kind "timeout" returns without any done command.

#include "platform/sim/format_library.h"

#include "platform/sim/format_library_process.h"
#include "platform/sim/format_library_progress.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace sim {
namespace {

constexpr std::size_t kCopyChunkBytes = 1 << 20;

class TempImage {
public:
    explicit TempImage(const std::filesystem::path& folder) {
        std::string pattern = (folder / ".mkntfs-XXXXXX").string();
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ >= 0) {
            path_ = pattern;
        }
    }
    ~TempImage() {
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(path_.c_str());
        }
    }
    TempImage(const TempImage&) = delete;
    TempImage& operator=(const TempImage&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// Copies the allocated extents of the formatted file into the disk at the
// volume's first sector.
bool CopyExtents(const TempImage& temp, Disk& disk, std::uint64_t firstSector,
                 std::uint64_t volumeBytes) {
    const std::uint64_t sector = disk.sectorBytes();
    std::vector<std::uint8_t> chunk(kCopyChunkBytes);
    off_t at = 0;
    while (static_cast<std::uint64_t>(at) < volumeBytes) {
        const off_t data = ::lseek(temp.fd(), at, SEEK_DATA);
        if (data < 0) {
            return errno == ENXIO; // no data after `at`
        }
        off_t hole = ::lseek(temp.fd(), data, SEEK_HOLE);
        if (hole < 0) {
            return false;
        }
        // Whole sectors around the extent.
        std::uint64_t begin = static_cast<std::uint64_t>(data) / sector * sector;
        const std::uint64_t end = std::min<std::uint64_t>(
            (static_cast<std::uint64_t>(hole) + sector - 1) / sector * sector, volumeBytes);
        while (begin < end) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, chunk.size()));
            const ssize_t got = ::pread(temp.fd(), chunk.data(), n, static_cast<off_t>(begin));
            if (got != static_cast<ssize_t>(n)) {
                return false;
            }
            if (!disk.WriteBlocks(firstSector + begin / sector,
                                  std::span<const std::uint8_t>(chunk.data(), n))) {
                return false;
            }
            begin += n;
        }
        at = static_cast<off_t>(end);
    }
    return true;
}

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
        Done(callback, Format(rootPath, fileSystem, label, quick, clusterSize, callback));
    }

private:
    static void Done(platform::FormatCallback callback, bool success) {
        std::uint8_t flag = success ? 1 : 0;
        callback(platform::kFormatDone, 0, &flag);
    }

    bool Format(std::string_view rootPath, std::string_view fileSystem, std::string_view label,
                bool quick, std::uint32_t clusterSize, platform::FormatCallback callback) {
        if (rootPath.size() != 3 || rootPath[1] != ':' || rootPath[2] != '\\' ||
            fileSystem != "NTFS") {
            return false;
        }
        const std::optional<VolumeState> volume = machine_.VolumeByLetter(rootPath[0]);
        if (!volume || volume->lockedBy != platform::kNullHandle || volume->holders > 0) {
            return false;
        }
        Disk* disk = machine_.FindDisk(volume->diskId);
        if (disk == nullptr || volume->sectors == 0) {
            return false;
        }
        const std::uint64_t volumeBytes = volume->sectors * disk->sectorBytes();

        TempImage temp(machine_.options().stateDir);
        if (!temp.ok() || ::ftruncate(temp.fd(), static_cast<off_t>(volumeBytes)) != 0) {
            return false;
        }
        std::vector<std::string> argv = {mkntfs_, "-F",
                                         "-c",    std::to_string(clusterSize),
                                         "-s",    std::to_string(disk->sectorBytes()),
                                         "-p",    std::to_string(volume->startSector),
                                         "-H",    std::to_string(disk->desc().heads),
                                         "-S",    std::to_string(disk->desc().sectorsPerTrack),
                                         "-L",    std::string(label)};
        if (quick) {
            argv.push_back("-Q");
        }
        argv.push_back(temp.path());

        MkntfsProgressParser parser(
            [callback](std::uint32_t percent) { callback(platform::kFormatProgress, 0, &percent); },
            [callback] { callback(platform::kFormatStructureProgress, 0, nullptr); });
        const std::optional<int> status =
            RunProgram(argv, [&parser](std::string_view output) { parser.Feed(output); });
        parser.Finish();
        if (!status || *status != 0) {
            return false;
        }
        return CopyExtents(temp, *disk, volume->startSector, volumeBytes);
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
