/*
 * Builds a record for each disk that the drive walk hands over, then matches a disk named on the
 * command line against those records. ListHalvernDisks runs the walk on one DriveContext; while a
 * drive is open there, its identity, its use, its volumes and, on request, its health are
 * gathered, and the finished record is put at its place in the order. FindListedDisk searches the
 * result, and ReportUnknownDisk is meant for the case where that search found nothing. Volumes are
 * opened by letter through handles of their own, apart from the context's drive handle.
 */
#include "cli/disk_list.h"

#include "app/device_entry.h"
#include "app/identify_attempts.h"
#include "cli/cli_options.h"
#include "drive/drive_context.h"
#include "drive/identify.h"
#include "drive/usb_drive.h"
#include "format/volume_prep.h"
#include "platform/platform.h"

#include <QString>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>

namespace cli {
namespace {

// Closes the drive handle of a context on every way out.
class ClosedOnExit {
public:
    explicit ClosedOnExit(DriveContext& context) : context_(context) {}
    ~ClosedOnExit() { context_.CloseDrive(); }
    ClosedOnExit(const ClosedOnExit&) = delete;
    ClosedOnExit& operator=(const ClosedOnExit&) = delete;

private:
    DriveContext& context_;
};

// A handle of the installed platform's storage, closed on every way out.
class OpenHandle {
public:
    OpenHandle(std::string_view path, const platform::OpenOptions& options)
        : handle_(platform::Current().storage().Open(path, options)) {}
    ~OpenHandle() { platform::Current().storage().Close(handle_); }
    // A copy would close the same handle a second time.
    OpenHandle(const OpenHandle&) = delete;
    OpenHandle& operator=(const OpenHandle&) = delete;
    platform::Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != platform::kNullHandle; }

private:
    platform::Handle handle_ = platform::kNullHandle;
};

// Gives nullopt when the volume does not open or its partition data cannot be read, and the caller
// then leaves it out. A missing use, file system or label does not drop the volume: those fields
// just stay empty.
std::optional<ListedVolume> DescribeVolume(char letter, std::uint32_t diskSectorBytes) {
    char path[16];
    std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
    const OpenHandle volume(path, platform::OpenOptions{});
    if (!volume) {
        return std::nullopt;
    }
    platform::Storage& storage = platform::Current().storage();
    const auto info = storage.GetPartitionInfo(volume.get());
    if (!info) {
        return std::nullopt; // the window leaves it out of its list too
    }
    ListedVolume listed;
    listed.letter = letter;
    listed.partitionNumber = info->number;
    // A sector size of 0 would divide by zero below, so 512 stands in. An offset of 1048576 bytes
    // gives start sector 2048 with 512-byte sectors and 256 with 4096-byte ones.
    const std::uint64_t unit = diskSectorBytes == 0 ? 512 : diskSectorBytes;
    listed.startingOffset = info->startingOffset;
    // The test comes before the cast, as a negative offset would turn into a huge unsigned number.
    listed.startSector =
        info->startingOffset > 0 ? static_cast<std::uint64_t>(info->startingOffset) / unit : 0;
    listed.bytes = info->length > 0 ? static_cast<std::uint64_t>(info->length) : 0;
    listed.sectors = listed.bytes / unit;
    listed.type = info->type;
    listed.style = info->style;
    listed.use = storage.GetDeviceUse(volume.get());
    const std::string root{letter, ':', '\\'};
    if (const auto recognised = platform::Current().system().GetVolumeInformation(root)) {
        listed.fileSystem = recognised->fileSystem;
        listed.label = recognised->label;
    }
    return listed;
}

// The selection's part of a listed disk: its volumes and capacity line.
void DescribeVolumes(ListedDisk& disk, DriveContext& context) {
    char letters[kMaxVolumeLetters] = {};
    const int count = find_disk_volume_letters(disk.driveNumber, letters);
    std::int64_t firstOffset = 0;
    for (int i = 0; i < count; ++i) {
        auto volume = DescribeVolume(letters[i], disk.identity.sectorBytes);
        if (!volume) {
            continue;
        }
        // 'C' uses slot 2. The letter has to be one of A to Z, since the array has 26 slots.
        disk.partitionStyle[static_cast<std::size_t>(volume->letter - 'A')] =
            static_cast<int>(volume->style);
        // Without a listed partition 1 the offset stays 0 and nothing is taken off the capacity.
        if (volume->partitionNumber == 1) {
            firstOffset = volume->startingOffset;
        }
        disk.volumes.push_back(std::move(*volume));
    }
    // Needs the drive of this disk still open in the context, so this runs inside the walk.
    const auto geometry = platform::Current().storage().GetGeometry(context.usb->m_hDevice);
    disk.capacityText = WholeDiskCapacityText(geometry, firstOffset);
}

// Resolves symbolic links, so that two paths to one device node compare equal. A path that cannot
// be resolved is returned as given, and the comparison is then of plain text.
std::string Canonical(const std::string& path) {
    std::error_code error;
    const auto canonical = std::filesystem::canonical(path, error);
    return error ? path : canonical.string();
}

} // namespace

std::string WholeDiskCapacityText(const std::optional<platform::DiskGeometry>& geometry,
                                  std::int64_t firstPartitionOffset) {
    std::uint64_t bytes = 0;
    if (geometry && geometry->cylinders >= 0) {
        // 60801 cylinders of 255 tracks, 63 sectors and 512 bytes make 500105249280 bytes. With
        // partition 1 at 1048576 the shift below leaves 476936 whole MiB.
        bytes = static_cast<std::uint64_t>(geometry->cylinders) * geometry->tracksPerCylinder *
                geometry->sectorsPerTrack * geometry->bytesPerSector;
    }
    if (firstPartitionOffset > 0) {
        const auto offset = static_cast<std::uint64_t>(firstPartitionOffset);
        // An offset at or past the end gives 0 rather than wrapping round.
        bytes = bytes > offset ? bytes - offset : 0;
    }
    return CapacityText(static_cast<std::int64_t>(bytes >> 20)).toStdString();
}

std::vector<ListedDisk> ListHalvernDisks(bool readHealth) {
    DriveContext context;
    // Declared after the context, so it is destroyed first and closes the drive while the context
    // still exists.
    const ClosedOnExit closeDrive(context);
    // What misbehaved in this walk: a device that left a command unanswered
    // or dropped off is sent nothing more, as in the window's refresh.
    DiscoveryMemory memory;
    std::vector<ListedDisk> disks;
    ForEachHalvernDrive(context, &memory, [&](int j, std::span<const std::uint8_t, 512> block) {
        const CUsbDrive& usb = *context.usb;
        const UsbDiskRecord& record = usb.m_records[j];
        ListedDisk disk;
        disk.driveNumber = usb.m_driveNumbers[j];
        disk.entry = DeviceEntryText(disk.driveNumber, record.usbProduct).toStdString();
        disk.vendorId = record.vendorId;
        disk.productId = record.productId;
        disk.usbProduct = record.usbProduct;
        disk.identity = IdentityOfOpenDrive(context, record, block);
        if (auto use = platform::Current().storage().GetDeviceUse(usb.m_hDevice)) {
            disk.node = use->node;
            disk.diskUse.push_back(std::move(*use));
        }
        DescribeVolumes(disk, context);
        if (readHealth) {
            disk.health = smart::ReadHealth(context, block);
        }
        // In text order, compared without regard to case, after every entry
        // that does not sort after it: the device list's order.
        const QString text = QString::fromStdString(disk.entry);
        // The search stops at the first entry that sorts after the new one. The order is by text,
        // not by number: "10: X" comes before "2: X", and equal entries keep the order of the
        // walk.
        const auto place = std::find_if(disks.begin(), disks.end(), [&text](const ListedDisk& d) {
            return QString::compare(QString::fromStdString(d.entry), text, Qt::CaseInsensitive) > 0;
        });
        disks.insert(place, std::move(disk));
    });
    return disks;
}

// The first character decides how the argument is read: '#' with something behind it means a drive
// number, '/' a device node, and the rest is compared with the USB serial. The pointer returned
// points into `disks` and holds as long as that vector is not changed.
const ListedDisk* FindListedDisk(const std::vector<ListedDisk>& disks,
                                 const std::string& diskArgument) {
    for (const ListedDisk& disk : disks) {
        if (diskArgument.size() > 1 && diskArgument[0] == '#') {
            // Compared as text, so "#1" finds drive 1 and "#01" does not.
            if (diskArgument.substr(1) == std::to_string(disk.driveNumber)) {
                return &disk;
            }
        } else if (!diskArgument.empty() && diskArgument[0] == '/') {
            if (!disk.node.empty() && Canonical(diskArgument) == Canonical(disk.node)) {
                return &disk;
            }
        } else if (diskArgument == disk.identity.usbSerial) {
            return &disk;
        }
    }
    return nullptr;
}

// Call this after FindListedDisk returned nullptr: a listed disk given as "#N" could be reported
// here as refused. The checks go from volumes of listed disks to drive numbers, then to USB
// serials, and the first match decides the message and the exit code.
int ReportUnknownDisk(const std::vector<ListedDisk>& disks, const std::string& diskArgument,
                      const std::string& program, std::ostream& err) {
    const auto Message = [&](int code, const std::string& text) {
        err << program << ": " << text << "\n";
        return code;
    };
    // A volume's node names a disk too, but not the way format takes it.
    for (const ListedDisk& disk : disks) {
        for (const ListedVolume& volume : disk.volumes) {
            if (volume.use && !diskArgument.empty() && diskArgument[0] == '/' &&
                Canonical(diskArgument) == Canonical(volume.use->node)) {
                return Message(kExitUsage, diskArgument + " is volume " +
                                               std::to_string(volume.partitionNumber) + " of " +
                                               disk.node + ": give the disk and --volume " +
                                               std::to_string(volume.partitionNumber));
            }
        }
    }
    // A disk that exists but is not listed is not a Halvern disk.
    platform::Storage& storage = platform::Current().storage();
    platform::OpenOptions readOnly;
    readOnly.write = false;
    constexpr int kMaxDriveNumber = 64;
    for (int number = 0; number < kMaxDriveNumber; ++number) {
        const platform::Handle handle =
            storage.Open("\\\\.\\PHYSICALDRIVE" + std::to_string(number), readOnly);
        if (handle == platform::kNullHandle) {
            // Numbers can have gaps, so a drive that does not open does not end the search.
            continue;
        }
        const auto use = storage.GetDeviceUse(handle);
        // Closed before the test, so the return below leaves no handle open.
        storage.Close(handle);
        const bool named = (diskArgument == "#" + std::to_string(number)) ||
                           (use && !diskArgument.empty() && diskArgument[0] == '/' &&
                            Canonical(diskArgument) == Canonical(use->node));
        if (named) {
            return Message(kExitRefused, diskArgument + " is not a Halvern disk: refused (" +
                                             program +
                                             " list --all says why a disk is not listed)");
        }
    }
    // A USB disk the discovery finds under that serial but the list leaves out.
    DriveContext context;
    context.usb->Enumerate(0);
    const int count = std::min(context.usb->m_nDriveCount, CUsbDrive::kMaxDrives);
    for (int j = 0; j < count; ++j) {
        if (!diskArgument.empty() && context.usb->m_records[j].serial == diskArgument) {
            return Message(kExitRefused, diskArgument + " is not a Halvern disk: refused (" +
                                             program +
                                             " list --all says why a disk is not listed)");
        }
    }
    return Message(kExitFailed, "no disk " + diskArgument + " (" + program +
                                    " list shows the disks, with their USB serials, device "
                                    "nodes and numbers)");
}

} // namespace cli
