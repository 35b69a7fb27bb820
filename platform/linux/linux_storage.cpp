/*
 * Implements disk and volume handles on Linux block devices. Open resolves a path, and OpenBlock
 * stores the descriptor with a copy of the disk's entry in an OpenObject, which the methods fetch
 * again through Disk. Further descriptors come from WholeDiskFd and DirectDiskFd, opened on demand
 * and kept in the object under its mutex. Positions and sizes come from FactsOf, which reads sysfs
 * again after a block change, so operations that may move partitions call NoteBlockChange
 * afterwards. WriteAt, SetDriveLayout, SetPartitionType and DismountVolume ask FenceAdmits before
 * they act.
 */
#include "platform/linux/linux_storage.h"

#include "platform/linux/mbr.h"
#include "platform/linux/mountinfo.h"
#include "platform/linux/partition_sync.h"
#include "platform/linux/scsi_io.h"
#include "platform/linux/text_util.h"
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#ifndef BLKGETDISKSEQ
// Lets the code build with kernel headers that lack the constant. On a kernel without this ioctl
// the call fails and DiskSeqOfFd returns 0.
#define BLKGETDISKSEQ _IOR(0x12, 128, __u64) // Linux 5.15
#endif

namespace linuxbackend {

namespace {

// The kernel's diskseq of the disk under a descriptor; 0 when it has none
// (an older kernel, or not a block device).
std::uint64_t DiskSeqOfFd(int fd) {
    __u64 seq = 0;
    return fd >= 0 && ::ioctl(fd, BLKGETDISKSEQ, &seq) == 0 ? seq : 0;
}

// The diskseq a disk key carries ("sdb#42"); 0 for a key made from the
// device number.
std::uint64_t DiskSeqOfKey(const std::string& key) {
    // Takes what follows the last '#': "sdb#42" gives 42. Text there that does not parse as a
    // number gives 0 as well.
    const std::size_t hash = key.rfind('#');
    if (hash == std::string::npos) {
        return 0;
    }
    return ParseDecimal(std::string_view(key).substr(hash + 1)).value_or(0);
}

// A number for a disk the kernel gives no diskseq: made from its key, with
// the top bit set so that it never equals a diskseq.
platform::DiskInstance InstanceFromKey(const std::string& key) {
    std::uint64_t hash = 1469598103934665603ULL; // FNV-1a
    for (const char c : key) {
        // The cast to unsigned char keeps bytes above 127 from being sign-extended into the upper
        // bits of the hash; the multiplication is meant to wrap at 64 bits.
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return hash | (1ULL << 63);
}

// Opens the disk again by its name for a handle; refused (ENODEV) when the
// name now leads to another disk than the one the handle was opened on.
int OpenSameDisk(const std::string& path, int flags, std::uint64_t diskSeq) {
    // The node is opened first and compared afterwards, so the check applies to the very device
    // the descriptor refers to, even if the name changes hands in between. A diskseq of 0 on
    // either side means unknown, and the descriptor is then accepted.
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0 || diskSeq == 0) {
        return fd;
    }
    const std::uint64_t seq = DiskSeqOfFd(fd);
    if (seq != 0 && seq != diskSeq) {
        ::close(fd);
        // Set after the close, which may itself change errno.
        errno = ENODEV;
        return -1;
    }
    return fd;
}

// 16 * 1048576 bytes, or 16 MiB: the piece size Verify hands to ReadRange.
constexpr std::size_t kVerifyPiece = 16u << 20;

// Turns "\\.\C:" or "\\?\C:" into "C:" and returns any other path unchanged. Callers compare the
// two sizes to learn whether there was a prefix.
std::string_view StripDevicePrefix(std::string_view path) {
    if (path.size() >= 4 && path[0] == '\\' && path[1] == '\\' &&
        (path[2] == '.' || path[2] == '?') && path[3] == '\\') {
        return path.substr(4);
    }
    return path;
}

// Options that ask for neither reading nor writing open the device read-only, which is enough for
// queries.
int AccessFlags(const platform::OpenOptions& options) {
    if (options.read && options.write) {
        return O_RDWR;
    }
    return options.write ? O_WRONLY : O_RDONLY;
}

// Sector 0 (or another block) of the disk under a handle, O_DIRECT so that
// writes that bypassed the page cache (SCSI commands) are seen.
bool ReadDiskBlock(Backend& backend, OpenObject& object, std::uint64_t lba,
                   std::span<std::uint8_t> out) {
    // When the disk cannot be opened with O_DIRECT, the block is read through the ordinary
    // descriptor instead. The position counts from the start of the disk in both cases, also for a
    // volume handle.
    const int direct = DirectDiskFd(backend, object);
    if (direct >= 0) {
        return DirectRead(direct, lba * object.disk.logicalBlock, out);
    }
    const int fd = WholeDiskFd(backend, object);
    if (fd < 0) {
        return false;
    }
    const ssize_t got =
        ::pread(fd, out.data(), out.size(), static_cast<off_t>(lba * object.disk.logicalBlock));
    if (got != static_cast<ssize_t>(out.size())) {
        // A short read is not an error for pread and leaves errno alone, so EIO is set for callers
        // that pass errno on.
        if (got >= 0) {
            errno = EIO;
        }
        return false;
    }
    return true;
}

// Writes one block at a position counted from the start of the disk. There is no buffered fallback
// here, unlike in ReadDiskBlock, and success is reported only after fdatasync, so a following step
// can rely on the block having been written out.
bool WriteDiskBlock(Backend& backend, OpenObject& object, std::uint64_t lba,
                    std::span<const std::uint8_t> data) {
    const int direct = DirectDiskFd(backend, object);
    if (direct < 0) {
        return false;
    }
    if (!DirectWrite(direct, lba * object.disk.logicalBlock, data)) {
        return false;
    }
    return ::fdatasync(direct) == 0;
}

// Reads sector 0 and the partitions of the table in it (nullopt partitions
// when it holds no MBR); false with errno set when the disk or its table
// could not be read.
bool ReadTable(Backend& backend, OpenObject& object, std::vector<std::uint8_t>& sector0,
               MbrReading& table) {
    sector0.assign(object.disk.logicalBlock, 0);
    if (!ReadDiskBlock(backend, object, 0, sector0)) {
        return false;
    }
    // Converts 512-byte units to logical sectors: 8000000 units on a disk with 4096-byte sectors
    // are 8000000 * 512 / 4096 = 1000000 sectors.
    const std::uint64_t diskSectors = object.disk.size512 * 512 / object.disk.logicalBlock;
    table = ReadDiskPartitions(backend, object.disk, diskSectors);
    if (table.error != 0) {
        errno = table.error;
        return false;
    }
    return true;
}

// Opening a block device with O_EXCL fails with EBUSY while it is mounted or claimed. The
// descriptor is closed again at once, so this is a momentary test that reserves nothing, and any
// other error counts as not busy.
bool PartitionBusy(Backend& backend, const PartitionEntry& partition) {
    const int fd =
        ::open(backend.DevicePath(partition.devNode).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EBUSY;
}

} // namespace

// Accepts exactly a device prefix, one letter and a colon, and returns the letter in upper case:
// "\\.\c:" gives 'C'. "C:" without the prefix and "\\.\C:\" with a trailing backslash both give 0,
// so Open goes on to its other path forms.
char VolumeLetterOf(std::string_view path) {
    const std::string_view rest = StripDevicePrefix(path);
    if (rest.size() == path.size() || rest.size() != 2 || rest[1] != ':') {
        return 0;
    }
    const char letter = rest[0];
    if (letter >= 'a' && letter <= 'z') {
        return static_cast<char>(letter - 'a' + 'A');
    }
    return (letter >= 'A' && letter <= 'Z') ? letter : 0;
}

// The counterpart for root paths without a prefix: "c:" and "c:\" give 'C', while "C:/" or
// anything longer gives 0.
char RootLetterOf(std::string_view rootPath) {
    if (rootPath.size() < 2 || rootPath.size() > 3 || rootPath[1] != ':' ||
        (rootPath.size() == 3 && rootPath[2] != '\\')) {
        return 0;
    }
    char letter = rootPath[0];
    if (letter >= 'a' && letter <= 'z') {
        letter = static_cast<char>(letter - 'a' + 'A');
    }
    return (letter >= 'A' && letter <= 'Z') ? letter : 0;
}

// Returns a descriptor for the whole disk, which stays owned by the object, so callers must not
// close it. A disk handle already has one; a volume handle gets one on first use. On failure the
// result is negative with errno set, and the next call tries again. It takes the object's mutex
// for volume handles, so it must not be called with that mutex held.
int WholeDiskFd(Backend& backend, OpenObject& object) {
    if (object.kind == HandleKind::Disk) {
        return object.fd.Get();
    }
    std::lock_guard lock(object.mutex);
    if (!object.diskFd.Valid()) {
        if (!object.partition) {
            // A volume without a partition already has the whole device open, so its descriptor is
            // duplicated; the copy shares the access mode and flags of the original.
            object.diskFd.Reset(::dup(object.fd.Get()));
        } else {
            const int flags = (object.options.write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
            object.diskFd.Reset(
                OpenSameDisk(backend.DevicePath(object.disk.devNode), flags, object.diskSeq));
        }
    }
    return object.diskFd.Get();
}

// The O_DIRECT counterpart of WholeDiskFd. It opens the disk's node even for a partition handle,
// so offsets used with it count from the start of the disk. It locks the object's mutex itself and
// keeps ownership of the descriptor.
int DirectDiskFd(Backend& backend, OpenObject& object) {
    std::lock_guard lock(object.mutex);
    if (!object.directFd.Valid()) {
        const int flags = (object.options.write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_DIRECT;
        object.directFd.Reset(
            OpenSameDisk(backend.DevicePath(object.disk.devNode), flags, object.diskSeq));
    }
    return object.directFd.Get();
}

// The identity that the write fence compares: the diskseq recorded when the handle was opened or,
// without one, the number made from the disk's key.
platform::DiskInstance InstanceOf(const OpenObject& object) {
    return object.diskSeq != 0 ? object.diskSeq : InstanceFromKey(object.disk.key);
}

platform::DiskInstance InstanceOfDevice(const DiskEntry& disk, int fd) {
    const std::uint64_t seq = DiskSeqOfFd(fd);
    const std::uint64_t listed = DiskSeqOfKey(disk.key);
    // Only two known numbers can contradict each other. If the entry's key is "sdb#42" and the
    // open descriptor reports 43, the result is 0 and OpenBlock refuses the handle.
    if (seq != 0 && listed != 0 && seq != listed) {
        return 0; // the name went to another disk since the entry was read
    }
    return seq != 0 ? seq : (listed != 0 ? listed : InstanceFromKey(disk.key));
}

bool FenceAdmits(const OpenObject& object) {
    // Fail supplies the false result along with the error, so callers can simply return.
    return platform::WriteFenceAdmits(InstanceOf(object)) ||
           Fail(static_cast<int>(platform::kErrorOutsideWriteFence));
}

BlockFacts FactsOf(const Backend& backend, OpenObject& object) {
    // The counter is read before the sysfs files. If a change comes in while they are being read,
    // the stored generation is already out of date and the next call reads them again.
    const std::uint64_t changes = backend.BlockChanges();
    std::lock_guard lock(object.mutex);
    if (object.facts.valid && object.facts.generation == changes) {
        return object.facts;
    }
    // The kernel may have moved or resized the partition, or resized the
    // disk, since the handle was opened: its numbers as they are now.
    BlockFacts facts;
    facts.generation = changes;
    facts.valid = true;
    // Sysfs gives sizes in 512-byte units whatever the disk's logical block size. If a file cannot
    // be read, the number known when the handle was opened is used.
    facts.diskSize512 =
        backend.root().ReadNumber(object.disk.sysPath + "/size").value_or(object.disk.size512);
    if (object.kind == HandleKind::Volume && object.partition) {
        const PartitionEntry& partition = *object.partition;
        facts.volumeStart512 =
            backend.root().ReadNumber(partition.sysPath + "/start").value_or(partition.start512);
        facts.volumeSize512 =
            backend.root().ReadNumber(partition.sysPath + "/size").value_or(partition.size512);
    } else {
        // A disk handle, or a volume without a partition, covers the whole disk.
        facts.volumeSize512 = facts.diskSize512;
    }
    object.facts = facts;
    return facts;
}

// The volume's first byte, counted from the start of the disk: a partition starting at unit 2048
// gives 2048 * 512 = 1048576.
std::uint64_t VolumeStart(const Backend& backend, OpenObject& object) {
    return FactsOf(backend, object).volumeStart512 * 512;
}

std::uint64_t VolumeLength(const Backend& backend, OpenObject& object) {
    return FactsOf(backend, object).volumeSize512 * 512;
}

std::vector<std::string> MountPointsOf(const std::string& devicePath, std::uint32_t major,
                                       std::uint32_t minor) {
    std::vector<std::string> points;
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    // The form in which mountinfo writes device numbers, for example "8:17".
    const std::string number = std::to_string(major) + ":" + std::to_string(minor);
    while (std::getline(mounts, line)) {
        const auto entry = ParseMountinfoLine(line);
        if (!entry) {
            continue;
        }
        const std::string& source = entry->source;
        bool same = entry->deviceNumber == number;
        // Some file systems, btrfs among them, show a device number of their own in mountinfo, so
        // the mount source is checked as well. Sources that do not start with '/', such as
        // "tmpfs", name no device node.
        if (!same && !source.empty() && source.front() == '/') {
            struct stat info {};
            // The text comparison comes first and saves a stat; the stat catches other names for
            // the same device, such as links under /dev/disk.
            same = source == devicePath ||
                   (::stat(source.c_str(), &info) == 0 && S_ISBLK(info.st_mode) &&
                    ::major(info.st_rdev) == major && ::minor(info.st_rdev) == minor);
        }
        if (same) {
            points.push_back(entry->mountPoint);
        }
    }
    std::reverse(points.begin(), points.end()); // the latest (deepest) mount first
    return points;
}

// Controller and hub handles carry no disk, so they are refused like unknown ones. The returned
// shared pointer keeps the object and its descriptors alive even if the handle is closed during
// the operation.
std::shared_ptr<OpenObject> LinuxStorage::Disk(platform::Handle handle) {
    auto object = backend_.handles().Get(handle);
    if (!object || (object->kind != HandleKind::Disk && object->kind != HandleKind::Volume)) {
        Fail(EBADF);
        return nullptr;
    }
    return object;
}

// Looks through the descriptor folders in /proc for open descriptors of this device number. This
// process is left out, since its own handles would otherwise be listed as holders.
std::vector<std::string> ProcessesHolding(std::uint32_t major, std::uint32_t minor) {
    std::vector<std::string> holders;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return holders;
    }
    const std::string self = std::to_string(::getpid());
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        // Entries in /proc that are not purely digits are not processes.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == self) {
            continue;
        }
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr) {
            continue; // gone, or not ours to read
        }
        bool holds = false;
        while (const dirent* fd = ::readdir(fds)) {
            // Only descriptors of device nodes are followed: stat on a file
            // of a remote file system that no longer answers would block.
            char target[16] = {};
            const std::string link = fdDir + "/" + fd->d_name;
            struct stat info {};
            // readlink does not terminate its result; the zeroed array and the size less one do.
            // Cutting the target to 15 characters is harmless because only the first five are
            // compared, and the "< 5" test also covers a return of -1.
            if (fd->d_name[0] == '.' || ::readlink(link.c_str(), target, sizeof target - 1) < 5 ||
                std::string_view(target).substr(0, 5) != "/dev/" ||
                ::stat(link.c_str(), &info) != 0) {
                continue;
            }
            if (S_ISBLK(info.st_mode) && ::major(info.st_rdev) == major &&
                ::minor(info.st_rdev) == minor) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        if (holds) {
            // If the process has ended in the meantime the name stays empty, and the entry reads
            // like "process 123 ()".
            std::string name;
            std::ifstream comm("/proc/" + pid + "/comm");
            std::getline(comm, name);
            holders.push_back("process " + pid + " (" + name + ")");
        }
    }
    ::closedir(proc);
    // readdir promises no order, so sorting makes the result repeatable. The order is that of
    // text: "process 12" comes before "process 9".
    std::sort(holders.begin(), holders.end());
    return holders;
}

platform::Handle LinuxStorage::OpenBlock(const DiskEntry& disk, const PartitionEntry* partition,
                                         char letter, const platform::OpenOptions& options) {
    int flags = AccessFlags(options) | O_CLOEXEC;
    if (options.noBuffering) {
        flags |= O_DIRECT;
    }
    if (!options.shareRead && !options.shareWrite) {
        flags |= O_EXCL; // nobody else may hold it: refused while mounted or claimed
    }
    // A volume on a partition opens the partition's own node, so offsets in ReadAt and WriteAt
    // start at the volume, not at the disk.
    const std::string& node = partition ? partition->devNode : disk.devNode;
    const int fd = ::open(backend_.DevicePath(node).c_str(), flags);
    if (fd < 0) {
        Fail(errno);
        return platform::kNullHandle;
    }
    // The name may have gone to a disk attached since the entry was read.
    const platform::DiskInstance instance = InstanceOfDevice(disk, fd);
    if (instance == 0) {
        ::close(fd);
        Fail(ENOENT);
        return platform::kNullHandle;
    }
    auto object = std::make_shared<OpenObject>();
    // The number is stored only when the descriptor itself reported one. Otherwise `instance` may
    // be a hash, which a later diskseq could not match; 0 tells OpenSameDisk to skip the
    // comparison.
    object->diskSeq = DiskSeqOfFd(fd) != 0 ? instance : 0;
    // A letter without a partition marks a volume that fills the whole device; with neither, it is
    // a plain disk handle.
    object->kind = (partition != nullptr || letter != 0) ? HandleKind::Volume : HandleKind::Disk;
    object->options = options;
    // Copied, so the handle does not depend on the block list the entry came from.
    object->disk = disk;
    if (partition) {
        object->partition = *partition;
    }
    object->letter = letter;
    // From here on the object closes the descriptor; the refusal above has to do so by hand.
    object->fd.Reset(fd);
    return backend_.handles().Add(std::move(object));
}

// Tries the path forms in turn: volume letter, physical drive number, host controller number, disk
// interface path, controller interface path and finally hub name. The first two need only the
// block list, so they return before the device snapshot is rebuilt. A path that matches none of
// them gives ENOENT.
platform::Handle LinuxStorage::Open(std::string_view path, const platform::OpenOptions& options) {
    if (const char letter = VolumeLetterOf(path)) {
        const auto blocks = backend_.Blocks();
        const auto volume = blocks->VolumeByLetter(letter);
        if (!volume) {
            Fail(ENOENT);
            return platform::kNullHandle;
        }
        return OpenBlock(*volume->disk, volume->partition, letter, options);
    }
    const std::string_view rest = StripDevicePrefix(path);
    if (rest.size() != path.size() && StartsWithNoCase(rest, "PHYSICALDRIVE")) {
        // 13 is the length of "PHYSICALDRIVE". The conditions below reject a missing number and
        // keep the value small enough for the cast to int.
        const auto number = ParseDecimal(rest.substr(13));
        const auto blocks = backend_.Blocks();
        const DiskEntry* disk = (number && rest.size() > 13 && *number < 1000)
                                    ? blocks->DiskByNumber(static_cast<int>(*number))
                                    : nullptr;
        if (disk == nullptr) {
            Fail(ENOENT);
            return platform::kNullHandle;
        }
        return OpenBlock(*disk, nullptr, 0, options);
    }
    const auto devices = backend_.Devices(true);
    if (rest.size() != path.size() && StartsWithNoCase(rest, "HCD")) {
        // The number is an index into the snapshot's controller list, so "HCD0" is its first
        // entry.
        const auto number = ParseDecimal(rest.substr(3));
        if (!number || rest.size() == 3 || *number >= devices->controllers.size()) {
            Fail(ENOENT);
            return platform::kNullHandle;
        }
        auto object = std::make_shared<OpenObject>();
        // Controller and hub handles hold no descriptor, just the node or name that identifies
        // them.
        object->kind = HandleKind::Controller;
        object->controllerNode = devices->controllers[*number].node;
        return backend_.handles().Add(std::move(object));
    }
    for (const platform::DiskInterface& disk : devices->diskInterfaces) {
        if (EqualsNoCase(disk.path, path)) {
            // The interface leads to a device node, the node to a disk name, and the name to the
            // block entry that is opened. If a link is missing, the search simply continues.
            const DeviceNode* node = devices->Find(disk.node);
            const DiskEntry* entry = node ? devices->block->DiskByName(node->diskName) : nullptr;
            if (entry != nullptr) {
                return OpenBlock(*entry, nullptr, 0, options);
            }
        }
    }
    for (const ControllerInfo& controller : devices->controllers) {
        if (EqualsNoCase(controller.interfacePath, path)) {
            auto object = std::make_shared<OpenObject>();
            object->kind = HandleKind::Controller;
            object->controllerNode = controller.node;
            return backend_.handles().Add(std::move(object));
        }
    }
    if (rest.size() != path.size()) {
        if (const HubInfo* hub = devices->HubByName(rest)) {
            auto object = std::make_shared<OpenObject>();
            object->kind = HandleKind::Hub;
            object->hubName = hub->name;
            return backend_.handles().Add(std::move(object));
        }
    }
    Fail(ENOENT);
    return platform::kNullHandle;
}

void LinuxStorage::Close(platform::Handle handle) {
    // The descriptors (and with them a volume lock) close with the object.
    backend_.handles().Remove(handle);
}

std::optional<std::size_t> LinuxStorage::ReadAt(platform::Handle handle, std::uint64_t offset,
                                                std::span<std::uint8_t> buffer) {
    auto object = Disk(handle);
    if (!object) {
        return std::nullopt;
    }
    if (object->options.noBuffering) {
        const std::uint32_t block = object->disk.logicalBlock;
        // O_DIRECT transfers must start and end on logical block boundaries, so anything else is
        // refused before the device is touched.
        if (offset % block != 0 || buffer.size() % block != 0) {
            Fail(EINVAL);
            return std::nullopt;
        }
        const std::uint64_t length = VolumeLength(backend_, *object);
        // Cuts the request at the end of the volume. With a length of 1048576, a 4096-byte read at
        // 1048064 becomes 512 bytes, and a read at or past the end returns 0 rather than an error.
        const std::size_t wanted =
            offset >= length
                ? 0
                : static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - offset));
        if (wanted > 0 && !DirectRead(object->fd.Get(), offset, buffer.first(wanted))) {
            Fail(errno);
            return std::nullopt;
        }
        return wanted;
    }
    std::size_t done = 0;
    // pread may return less than was asked for, so the loop goes on until the buffer is full or
    // the device ends. An error drops the count so far and gives nullopt, even if some bytes have
    // been read into the buffer.
    while (done < buffer.size()) {
        const ssize_t got = ::pread(object->fd.Get(), buffer.data() + done, buffer.size() - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            Fail(errno);
            return std::nullopt;
        }
        if (got == 0) {
            break; // the end of the device
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::optional<std::size_t> LinuxStorage::WriteAt(platform::Handle handle, std::uint64_t offset,
                                                 std::span<const std::uint8_t> data) {
    auto object = Disk(handle);
    // Either check has reported its own error by the time it fails.
    if (!object || !FenceAdmits(*object)) {
        return std::nullopt;
    }
    if (object->options.noBuffering) {
        const std::uint32_t block = object->disk.logicalBlock;
        if (offset % block != 0 || data.size() % block != 0) {
            Fail(EINVAL);
            return std::nullopt;
        }
        // Counts as all or nothing: the full size is returned on success, whereas the buffered
        // loop below can return less.
        if (!DirectWrite(object->fd.Get(), offset, data)) {
            Fail(errno);
            return std::nullopt;
        }
        return data.size();
    }
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = ::pwrite(object->fd.Get(), data.data() + done, data.size() - done,
                                     static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            Fail(errno);
            return std::nullopt;
        }
        // Ends the loop instead of spinning when nothing is accepted; the caller sees this as a
        // count smaller than data.size().
        if (put == 0) {
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    return done;
}

bool LinuxStorage::Flush(platform::Handle handle) {
    auto object = Disk(handle);
    if (!object) {
        return false;
    }
    if (::fsync(object->fd.Get()) != 0) {
        return Fail(errno);
    }
    return true;
}

std::optional<platform::DiskGeometry> LinuxStorage::GetGeometry(platform::Handle handle) {
    auto object = Disk(handle);
    if (!object) {
        return std::nullopt;
    }
    const int fd = WholeDiskFd(backend_, *object);
    if (fd < 0) {
        Fail(errno);
        return std::nullopt;
    }
    std::uint64_t bytes = 0;
    int sectorSize = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0 || ::ioctl(fd, BLKSSZGET, &sectorSize) != 0) {
        if (errno != ENOTTY) {
            Fail(errno);
            return std::nullopt;
        }
        // Not a block device (a dumped tree): the kernel's numbers from sysfs.
        bytes = FactsOf(backend_, *object).diskSize512 * 512;
        sectorSize = static_cast<int>(object->disk.logicalBlock);
    }
    if (sectorSize <= 0) {
        Fail(EIO);
        return std::nullopt;
    }
    // The customary 255 heads and 63 sectors apply unless the kernel reports a geometry. One with
    // a zero in it is ignored, since both numbers are divisors below.
    std::uint32_t heads = 255;
    std::uint32_t sectorsPerTrack = 63;
    hd_geometry chs{};
    if (::ioctl(fd, HDIO_GETGEO, &chs) == 0 && chs.heads != 0 && chs.sectors != 0) {
        heads = chs.heads;
        sectorsPerTrack = chs.sectors;
    }
    platform::DiskGeometry geometry;
    geometry.bytesPerSector = static_cast<std::uint32_t>(sectorSize);
    geometry.tracksPerCylinder = heads;
    geometry.sectorsPerTrack = sectorsPerTrack;
    // The cylinder count is rounded down. With 255 * 63 = 16065 sectors per cylinder, a disk of
    // 15728640 sectors has 979 cylinders and 1005 sectors left over, so diskSizeBytes is the exact
    // size and the product of the geometry is not.
    const std::uint64_t sectors = bytes / static_cast<std::uint64_t>(sectorSize);
    geometry.cylinders =
        static_cast<std::int64_t>(sectors / (static_cast<std::uint64_t>(heads) * sectorsPerTrack));
    geometry.diskSizeBytes = static_cast<std::int64_t>(bytes);
    // Read afresh from sysfs, with the value from the disk's entry as the fallback.
    const bool removable = backend_.root()
                               .ReadNumber(object->disk.sysPath + "/removable")
                               .value_or(object->disk.removable) != 0;
    geometry.mediaType = removable ? platform::MediaType::Removable : platform::MediaType::Fixed;
    return geometry;
}

std::optional<platform::PartitionInfo> LinuxStorage::GetPartitionInfo(platform::Handle handle) {
    auto object = Disk(handle);
    if (!object) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> sector0;
    MbrReading table;
    if (!ReadTable(backend_, *object, sector0, table)) {
        Fail(errno);
        return std::nullopt;
    }
    platform::PartitionInfo info;
    info.style = StyleOf(sector0);
    // For the whole device there is no table entry to look up, so number and offset are 0 and the
    // length is that of the disk.
    if (object->kind == HandleKind::Disk || !object->partition) {
        info.number = 0;
        info.startingOffset = 0;
        info.length = static_cast<std::int64_t>(VolumeLength(backend_, *object));
        if (object->kind == HandleKind::Volume) {
            info.style = platform::PartitionStyle::Raw; // a whole-device volume has no table
        }
        return info;
    }
    const BlockFacts facts = FactsOf(backend_, *object);
    const std::uint64_t start512 = facts.volumeStart512;
    const std::uint64_t size512 = facts.volumeSize512;
    info.number = object->partition->number;
    info.startingOffset = static_cast<std::int64_t>(start512 * 512);
    info.length = static_cast<std::int64_t>(size512 * 512);
    // Counted in logical blocks, not 512-byte units, and capped at 0xFFFFFFFF because the field
    // has 32 bits.
    info.hiddenSectors = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(start512 * 512 / object->disk.logicalBlock, 0xFFFFFFFFULL));
    if (table.partitions) {
        for (const KernelPartition& entry : *table.partitions) {
            // Number and start must both agree. If the table on the disk no longer matches the
            // kernel's partition, type and boot flag keep their initial values instead of taking
            // another entry's.
            if (entry.number == info.number && entry.start512 == start512) {
                info.type = entry.type;
                info.bootIndicator = entry.bootIndicator;
            }
        }
    }
    return info;
}

// Replaces the partition table in a fixed order: read the old sector, build the new one, check
// that the partitions it affects are free, clear old GPT headers, write sector 0 and bring the
// kernel's partitions in line. Everything that can refuse the layout itself comes before the first
// write.
bool LinuxStorage::SetDriveLayout(platform::Handle handle, const platform::DriveLayout& layout) {
    auto object = Disk(handle);
    if (!object) {
        return false;
    }
    if (object->kind != HandleKind::Disk) {
        return Fail(EINVAL);
    }
    if (!FenceAdmits(*object)) {
        return false;
    }
    const std::uint32_t sectorSize = object->disk.logicalBlock;
    // On a disk handle VolumeLength is the length of the whole disk; the division turns it into
    // logical sectors.
    const std::uint64_t diskSectors = VolumeLength(backend_, *object) / sectorSize;
    AlignedScratch scratch;
    std::uint8_t* previous = scratch.Get(sectorSize);
    if (previous == nullptr) {
        return Fail(ENOMEM);
    }
    if (!ReadDiskBlock(backend_, *object, 0, {previous, sectorSize})) {
        return Fail(errno);
    }
    // Only a view: it points into `scratch`, which must live until the last comparison with the
    // old sector.
    const std::span<const std::uint8_t> previousSector(previous, sectorSize);
    // How the disk reads now: whether sector 0 is a partition table, and the
    // logical partitions a kept extended partition holds.
    const MbrReading onDisk = ReadDiskPartitions(backend_, object->disk, diskSectors);
    if (onDisk.error != 0) {
        return Fail(onDisk.error);
    }
    // A sector 0 that claims to be an MBR but does not read as a partition
    // table (libblkid, and so udev and every tool built on it, takes it for a
    // file system's boot sector) loses its boot code, keeping its slots: a
    // table written over a file system's boot sector must not still read as
    // that file system.
    std::vector<std::uint8_t> base(previousSector.begin(), previousSector.end());
    if (!onDisk.partitions && StyleOf(previousSector) == platform::PartitionStyle::Mbr) {
        std::fill(base.begin(), base.begin() + kMbrSignatureOffset, std::uint8_t{0});
    }
    const auto sector = BuildLayoutSector(base, layout, sectorSize, diskSectors, 255, 63);
    if (!sector) {
        return Fail(EINVAL);
    }

    // Never rewrite the table under a partition that is mounted or claimed:
    // every partition the new table moves or removes must be free. The new
    // table's primaries are read from the sector about to be written; its
    // logical partitions are those on the disk now when its extended
    // partitions are the same as before, and otherwise counted as removed
    // (so each must be free).
    const MbrReading built = ReadKernelPartitionsOfSector(*sector, sectorSize, diskSectors);
    if (built.error != 0) {
        return Fail(built.error);
    }
    std::vector<KernelPartitionView> wanted;
    if (built.partitions) {
        for (const KernelPartition& partition : *built.partitions) {
            wanted.push_back({partition.number, partition.start512, partition.size512});
        }
        if (SameExtendedPartitions(previousSector, *sector)) {
            for (const KernelPartition& partition :
                 onDisk.partitions.value_or(std::vector<KernelPartition>{})) {
                // Numbers 1 to 4 are the slots in sector 0, which `built` already covers; logical
                // partitions start at 5.
                if (partition.number > 4) {
                    wanted.push_back({partition.number, partition.start512, partition.size512});
                }
            }
        }
    }
    const auto blocks = backend_.Blocks();
    if (const DiskEntry* disk = blocks->DiskByName(object->disk.name)) {
        std::vector<KernelPartitionView> current;
        for (const PartitionEntry& partition : disk->partitions) {
            current.push_back({partition.number, partition.start512, partition.size512});
        }
        for (const PartitionChange& change : PlanPartitionChanges(current, wanted)) {
            // An added partition does not exist in the kernel yet, so nothing can be using it.
            if (change.kind == PartitionChange::Kind::Add) {
                continue;
            }
            for (const PartitionEntry& partition : disk->partitions) {
                if (partition.number == change.number && PartitionBusy(backend_, partition)) {
                    return Fail(EBUSY);
                }
            }
        }
    }

    // A GPT disk given an MBR loses its GPT headers, so nothing reads two tables.
    if (StyleOf(previousSector) == platform::PartitionStyle::Gpt && diskSectors > 2) {
        std::vector<std::uint8_t> header(sectorSize);
        // GPT keeps its header in sector 1 and a backup in the last sector. Each is cleared only
        // if it carries the "EFI PART" signature, so other data in those sectors is left alone.
        for (const std::uint64_t lba : {std::uint64_t{1}, diskSectors - 1}) {
            if (ReadDiskBlock(backend_, *object, lba, header) &&
                std::memcmp(header.data(), "EFI PART", 8) == 0) {
                std::fill(header.begin(), header.end(), 0);
                if (!WriteDiskBlock(backend_, *object, lba, header)) {
                    return Fail(errno);
                }
            }
        }
    }
    if (!WriteDiskBlock(backend_, *object, 0, *sector)) {
        return Fail(errno);
    }
    const bool synced =
        SyncKernelPartitions(backend_, object->disk, DirectDiskFd(backend_, *object));
    backend_.NoteBlockChange(); // partitions may have moved, also when the sync failed halfway
    // False here comes after the new table has been written, so a caller must not take it to mean
    // that the disk is unchanged.
    return synced;
}

// Brings the kernel's partitions in line with the table now on the disk, without writing a table
// itself.
bool LinuxStorage::UpdateProperties(platform::Handle handle) {
    auto object = Disk(handle);
    if (!object) {
        return false;
    }
    const int fd = DirectDiskFd(backend_, *object);
    if (fd < 0) {
        return Fail(errno);
    }
    const bool synced = SyncKernelPartitions(backend_, object->disk, fd);
    backend_.NoteBlockChange(); // partitions may have moved, also when the sync failed halfway
    return synced;
}

std::optional<int> LinuxStorage::GetDeviceNumber(platform::Handle handle) {
    auto object = Disk(handle);
    if (!object) {
        return std::nullopt;
    }
    const auto blocks = backend_.Blocks();
    const DiskEntry* disk = blocks->DiskByName(object->disk.name);
    // The name alone is not enough, since another disk may have received it since the handle was
    // opened; the key must match too, or the handle's disk counts as gone.
    if (disk == nullptr || disk->key != object->disk.key) {
        Fail(ENODEV);
        return std::nullopt;
    }
    return disk->number;
}

std::optional<std::vector<platform::DiskExtent>>
LinuxStorage::GetVolumeDiskExtents(platform::Handle handle) {
    auto object = Disk(handle);
    if (!object) {
        return std::nullopt;
    }
    if (object->kind != HandleKind::Volume) {
        Fail(EINVAL);
        return std::nullopt;
    }
    // GetDeviceNumber reports its own error, including that for a disk that has been replaced.
    const auto number = GetDeviceNumber(handle);
    if (!number) {
        return std::nullopt;
    }
    platform::DiskExtent extent;
    extent.diskNumber = *number;
    extent.startingOffset = static_cast<std::int64_t>(VolumeStart(backend_, *object));
    extent.length = static_cast<std::int64_t>(VolumeLength(backend_, *object));
    // A partition is one unbroken range on one disk, so there is exactly one extent.
    return std::vector<platform::DiskExtent>{extent};
}

bool LinuxStorage::Verify(platform::Handle handle, std::uint64_t offset, std::uint64_t length) {
    auto object = Disk(handle);
    if (!object) {
        return false;
    }
    const std::uint32_t block = object->disk.logicalBlock;
    const std::uint64_t volumeLength = VolumeLength(backend_, *object);
    // The offset is tested before it is subtracted, so the subtraction cannot wrap and no sum can
    // overflow. An offset equal to the volume's length passes only with length 0.
    if (offset % block != 0 || length % block != 0 || offset > volumeLength ||
        length > volumeLength - offset) {
        return Fail(EINVAL);
    }
    if (length == 0) {
        return true;
    }
    // VERIFY addresses the whole disk, so the volume's start is added before converting to blocks.
    std::uint64_t first = (VolumeStart(backend_, *object) + offset) / block;
    std::uint64_t count = length / block;
    bool byReading = false;
    {
        std::lock_guard lock(object->mutex);
        byReading = object->verifyByReading;
    }
    if (object->disk.scsi && !byReading) {
        const int fd = WholeDiskFd(backend_, *object);
        while (count > 0) {
            // At most 65535 blocks go into one command: 100000 blocks are sent as 65535 and then
            // 34465.
            const std::uint64_t blocks = std::min<std::uint64_t>(count, 0xFFFF);
            std::array<std::uint8_t, 16> cdb{};
            cdb[0] = 0x8F; // VERIFY (16), no byte check
            // SCSI fields have the high byte first. For block 0x1234, byte 8 of the command
            // becomes 0x12 and byte 9 becomes 0x34, with zeros in bytes 2 to 7; the block count
            // fills bytes 10 to 13 in the same way.
            for (int i = 0; i < 8; ++i) {
                cdb[2 + static_cast<std::size_t>(i)] =
                    static_cast<std::uint8_t>(first >> (56 - 8 * i));
            }
            for (int i = 0; i < 4; ++i) {
                cdb[10 + static_cast<std::size_t>(i)] =
                    static_cast<std::uint8_t>(blocks >> (24 - 8 * i));
            }
            platform::ScsiRequest request;
            request.cdb = cdb;
            request.direction = platform::DataDirection::None;
            request.timeoutSeconds = 60;
            request.senseLength = 32;
            const platform::ScsiResult result = RunSgIo(fd, request);
            if (result.completed && result.scsiStatus == 0) {
                first += blocks;
                count -= blocks;
                continue;
            }
            // Sense key 5 is ILLEGAL REQUEST, the answer of a device that does not support the
            // command, as distinct from a failure to read the medium.
            const bool illegal = result.completed && SenseKey(result.sense) == 5;
            const bool refused =
                !result.completed && (result.error.code == EINVAL || result.error.code == ENOTTY ||
                                      result.error.code == EOPNOTSUPP);
            // Any other failure ends the check: EIO if the device answered with a bad status,
            // otherwise the error of the request itself.
            if (!illegal && !refused) {
                return Fail(result.completed ? EIO : static_cast<int>(result.error.code));
            }
            // The device does not verify: read the rest, and read from now on.
            std::lock_guard lock(object->mutex);
            // Remembered in the object, so later calls on this handle skip VERIFY. `first` and
            // `count` have already moved past the blocks that were verified, which leaves just the
            // remainder to read.
            object->verifyByReading = true;
            break;
        }
        if (count == 0) {
            return true;
        }
    }
    const int direct = DirectDiskFd(backend_, *object);
    if (direct < 0) {
        return Fail(errno);
    }
    // The lock is held during the whole read because the scratch buffer belongs to the object.
    // DirectDiskFd is called before this, since it takes the same mutex.
    std::lock_guard lock(object->mutex);
    if (!ReadRange(direct, first * block, count * block, object->scratch, kVerifyPiece)) {
        return Fail(errno);
    }
    return true;
}

bool LinuxStorage::LockVolume(platform::Handle handle) {
    auto object = Disk(handle);
    if (!object) {
        return false;
    }
    const std::string& node = object->partition ? object->partition->devNode : object->disk.devNode;
    // A second descriptor, separate from the handle's own. While it is open with O_EXCL, the
    // kernel refuses to mount the device or to give it to another exclusive opener.
    UniqueFd exclusive(::open(backend_.DevicePath(node).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    if (!exclusive.Valid()) {
        return Fail(errno); // EBUSY: mounted or held by another program
    }
    // This is the node of the whole disk, also for a partition, because udev takes its lock there.
    UniqueFd disk(::open(backend_.DevicePath(object->disk.devNode).c_str(), O_RDONLY | O_CLOEXEC));
    if (!disk.Valid()) {
        return Fail(errno);
    }
    // udev (and other well-behaved tools) leave a disk alone while it is
    // flocked exclusively; they hold a shared lock only for a moment.
    for (int attempt = 0;; ++attempt) {
        if (::flock(disk.Get(), LOCK_EX | LOCK_NB) == 0) {
            break;
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) || attempt >= 40) {
            return Fail(errno == EWOULDBLOCK ? EBUSY : errno);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The object changes only now that both steps have succeeded; on the earlier returns the local
    // descriptors close themselves and leave no half-made lock behind.
    std::lock_guard lock(object->mutex);
    object->lockFd = std::move(exclusive);
    object->lockDiskFd = std::move(disk);
    object->locked = true;
    return true;
}

bool LinuxStorage::UnlockVolume(platform::Handle handle) {
    auto object = Disk(handle);
    if (!object) {
        return false;
    }
    std::lock_guard lock(object->mutex);
    if (!object->locked) {
        return Fail(ENOLCK);
    }
    // Closing the descriptors is what releases the locks: first the flock on the disk, then the
    // exclusive hold on the volume.
    object->lockDiskFd.Reset();
    object->lockFd.Reset();
    object->locked = false;
    return true;
}

bool LinuxStorage::DismountVolume(platform::Handle handle) {
    auto object = Disk(handle);
    if (!object || !FenceAdmits(*object)) {
        return false;
    }
    const std::string& node = object->partition ? object->partition->devNode : object->disk.devNode;
    const std::uint32_t major = object->partition ? object->partition->major : object->disk.major;
    const std::uint32_t minor = object->partition ? object->partition->minor : object->disk.minor;
    int failure = 0;
    if (backend_.root().IsRealRoot()) {
        // The list has the latest mount first, so a mount stacked on top of another goes before
        // the one beneath it.
        for (const std::string& point : MountPointsOf(backend_.DevicePath(node), major, minor)) {
            if (::umount2(point.c_str(), 0) == 0) {
                continue;
            }
            // Files still open on it: take the file system off regardless, as
            // a forced dismount does; the device is free once they close.
            if (errno == EBUSY && ::umount2(point.c_str(), MNT_DETACH) == 0) {
                continue;
            }
            // One mount point that cannot be detached does not stop the others; the last such
            // error is reported at the end.
            failure = errno;
        }
    }
    // Drop what the page cache holds of the volume: the next reader sees the
    // device, also after writes that went around the cache.
    ::ioctl(object->fd.Get(), BLKFLSBUF, 0);
    return failure == 0 ? true : Fail(failure);
}

// Collects what keeps the volume or disk in use, for the handle's own device only: a disk handle
// does not look into its partitions. `holders` mixes sysfs names with lines such as "process 123
// (name)".
std::optional<platform::DeviceUse> LinuxStorage::GetDeviceUse(platform::Handle handle) {
    auto object = Disk(handle);
    if (!object) {
        return std::nullopt;
    }
    const std::string& node = object->partition ? object->partition->devNode : object->disk.devNode;
    const std::string& sysPath =
        object->partition ? object->partition->sysPath : object->disk.sysPath;
    const std::uint32_t major = object->partition ? object->partition->major : object->disk.major;
    const std::uint32_t minor = object->partition ? object->partition->minor : object->disk.minor;
    platform::DeviceUse use;
    use.node = node;
    // Device-mapper, md and the like stack on it through sysfs "holders".
    for (const std::string& holder : backend_.root().List(sysPath + "/holders")) {
        use.holders.push_back(holder);
    }
    // Mounts and open descriptors are the real machine's; a test tree has none.
    if (backend_.root().IsRealRoot()) {
        use.mountPoints = MountPointsOf(backend_.DevicePath(node), major, minor);
        for (std::string& process : ProcessesHolding(major, minor)) {
            use.holders.push_back(std::move(process));
        }
    }
    return use;
}

bool LinuxStorage::SetPartitionType(platform::Handle handle, std::uint8_t type) {
    auto object = Disk(handle);
    if (!object) {
        return false;
    }
    if (object->kind != HandleKind::Volume) {
        return Fail(EINVAL);
    }
    if (!FenceAdmits(*object)) {
        return false;
    }
    if (!object->partition) {
        return true; // a whole-device volume has no table entry to carry a type
    }
    if (IsExtendedType(type)) {
        return Fail(EINVAL); // would turn the volume into a container
    }
    std::vector<std::uint8_t> sector0;
    MbrReading table;
    if (!ReadTable(backend_, *object, sector0, table)) {
        return Fail(errno);
    }
    if (!table.partitions) {
        return Fail(EINVAL); // no MBR (GPT or raw)
    }
    // Taken from current facts instead of the entry copied at opening, so that it can be compared
    // with the table just read.
    const std::uint64_t start512 = FactsOf(backend_, *object).volumeStart512;
    const std::uint64_t diskSectors = object->disk.size512 * 512 / object->disk.logicalBlock;
    auto reader = [&](std::uint64_t lba, std::span<std::uint8_t> out) {
        return ReadDiskBlock(backend_, *object, lba, out);
    };
    for (const KernelPartition& entry : *table.partitions) {
        if (entry.number != object->partition->number || entry.start512 != start512) {
            continue;
        }
        // The entry may sit in sector 0 or, for a logical partition, in a table sector further
        // into the disk; the slot found says which sector and which of its entries.
        const auto slot =
            FindTableSlot(sector0, object->disk.logicalBlock, diskSectors, reader, entry);
        if (!slot) {
            break;
        }
        std::vector<std::uint8_t> sector(object->disk.logicalBlock);
        // Sector 0 has already been read by ReadTable; any other table sector is read now, because
        // a whole sector must be written back with just one byte changed.
        if (slot->lba == 0) {
            sector = sector0;
        } else if (!ReadDiskBlock(backend_, *object, slot->lba, sector)) {
            return Fail(errno);
        }
        // Table entries are 16 bytes long with the type at byte 4, so slot 2 has it at 2 * 16 + 4
        // = 36 bytes past the start of the table. Start and size stay as they are, so no kernel
        // sync follows.
        sector[kMbrTableOffset + 16 * static_cast<std::size_t>(slot->slot) + 4] = type;
        if (!WriteDiskBlock(backend_, *object, slot->lba, sector)) {
            return Fail(errno);
        }
        return true;
    }
    return Fail(ENOENT); // the table no longer describes this partition
}

std::optional<platform::DiskInstance> LinuxStorage::GetDiskInstance(platform::Handle handle) {
    auto object = Disk(handle);
    if (!object) {
        return std::nullopt;
    }
    // The disk's sysfs folder names it for as long as it is attached; once
    // it is removed the folder goes, and a disk given the name later has
    // another diskseq.
    if (DiskKeyNow(backend_.root(), object->disk) != object->disk.key) {
        Fail(ENODEV);
        return std::nullopt;
    }
    return InstanceOf(*object);
}

// A malformed path and a letter without a volume both give NoRootDir; no error is reported for
// either.
platform::DriveType LinuxStorage::GetDriveType(std::string_view rootPath) {
    const char letter = RootLetterOf(rootPath);
    if (letter == 0) {
        return platform::DriveType::NoRootDir;
    }
    const auto blocks = backend_.Blocks();
    const auto volume = blocks->VolumeByLetter(letter);
    if (!volume) {
        return platform::DriveType::NoRootDir;
    }
    return volume->disk->removable ? platform::DriveType::Removable : platform::DriveType::Fixed;
}

} // namespace linuxbackend
