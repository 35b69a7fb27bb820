#include "format/fat32_label.h"

#include "format/format_stop.h"
#include "format/scsi_block.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kLabelOffset = 71;
constexpr std::size_t kLabelBytes = 11;
constexpr std::size_t kDirEntryBytes = 32;
constexpr std::uint8_t kAttrVolumeId = 0x08;
constexpr std::uint8_t kAttrDirectory = 0x10;
constexpr std::uint8_t kAttrLongName = 0x0F;
constexpr std::uint8_t kEntryFree = 0xE5;
constexpr std::uint8_t kEntryEnd = 0x00;
constexpr std::uint32_t kMinSectorBytes = 512;
constexpr std::uint32_t kMaxSectorBytes = 4096;
// FAT32 by its cluster count, and the most clusters FAT32 can number.
constexpr std::uint64_t kMinFat32Clusters = 65525;
constexpr std::uint64_t kMaxFat32Clusters = 0x0FFFFFF5;
constexpr std::uint16_t kNoBackupBootSector = 0xFFFF;

std::uint32_t Get16(std::span<const std::uint8_t> s, std::size_t at) {
    return std::uint32_t{s[at]} | std::uint32_t{s[at + 1]} << 8;
}

std::uint32_t Get32(std::span<const std::uint8_t> s, std::size_t at) {
    return Get16(s, at) | Get16(s, at + 2) << 16;
}

void Put16(std::span<std::uint8_t> s, std::size_t at, std::uint32_t value) {
    s[at] = static_cast<std::uint8_t>(value);
    s[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// The volume handle, closed on every way out (which also releases its lock).
class LabelVolume {
public:
    explicit LabelVolume(char letter) {
        std::string path = "\\\\.\\Z:";
        path[4] = letter;
        platform::OpenOptions options;
        options.noBuffering = true;
        handle_ = platform::Current().storage().Open(path, options);
    }
    ~LabelVolume() {
        if (handle_ != platform::kNullHandle) {
            platform::Storage& storage = platform::Current().storage();
            if (locked_) {
                storage.UnlockVolume(handle_);
            }
            storage.Close(handle_);
        }
    }
    LabelVolume(const LabelVolume&) = delete;
    LabelVolume& operator=(const LabelVolume&) = delete;
    platform::Handle get() const { return handle_; }
    bool Lock() {
        locked_ = platform::Current().storage().LockVolume(handle_);
        return locked_;
    }

private:
    platform::Handle handle_ = platform::kNullHandle;
    bool locked_ = false;
};

// What the label writer takes from a boot sector, every field checked
// against the volume: the boot sector is device input.
struct Fat32Layout {
    std::uint64_t rootSector = 0; // the root directory's first cluster, relative
    std::uint32_t clusterSectors = 0;
    std::optional<std::uint32_t> backupBootSector; // relative
};

bool PowerOfTwo(std::uint32_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

std::optional<Fat32Layout> TrustedLayout(std::span<const std::uint8_t> s, std::uint32_t bps,
                                         std::uint64_t volumeSectors) {
    if (s.size() < kMinSectorBytes || s[510] != 0x55 || s[511] != 0xAA) {
        return std::nullopt;
    }
    const std::uint32_t bytesPerSector = Get16(s, 11);
    const std::uint32_t sectorsPerCluster = s[13];
    const std::uint32_t reserved = Get16(s, 14);
    const std::uint32_t fats = s[16];
    const std::uint32_t totalSectors = Get32(s, 32);
    const std::uint32_t fatSectors = Get32(s, 36);
    const std::uint32_t rootCluster = Get32(s, 44);
    const std::uint32_t backup = Get16(s, 50);
    // FAT32's marks: no fixed root directory, no 16-bit sizes; the extended
    // boot signature that says BS_VolLab is there.
    if (bytesPerSector != bps || !PowerOfTwo(sectorsPerCluster) || sectorsPerCluster > 128 ||
        reserved == 0 || fats < 1 || fats > 2 || Get16(s, 17) != 0 || Get16(s, 19) != 0 ||
        Get16(s, 22) != 0 || fatSectors == 0 || totalSectors == 0 || totalSectors > volumeSectors ||
        s[66] != 0x29) {
        return std::nullopt;
    }
    const std::uint64_t dataStart = reserved + std::uint64_t{fats} * fatSectors;
    if (dataStart >= totalSectors) {
        return std::nullopt;
    }
    const std::uint64_t clusters = (totalSectors - dataStart) / sectorsPerCluster;
    if (clusters < kMinFat32Clusters || clusters > kMaxFat32Clusters ||
        std::uint64_t{fatSectors} * bps / 4 < clusters + 2 || rootCluster < 2 ||
        rootCluster > clusters + 1) {
        return std::nullopt;
    }
    Fat32Layout layout;
    layout.clusterSectors = sectorsPerCluster;
    layout.rootSector = dataStart + std::uint64_t{rootCluster - 2} * sectorsPerCluster;
    if (backup != 0 && backup != kNoBackupBootSector) {
        if (backup >= reserved) {
            return std::nullopt;
        }
        layout.backupBootSector = backup;
    }
    return layout;
}

// A backup that is a copy of the boot sector in everything but its label.
bool IsCopyOf(std::span<const std::uint8_t> backup, std::span<const std::uint8_t> boot) {
    return std::equal(boot.begin(), boot.begin() + kLabelOffset, backup.begin()) &&
           std::equal(boot.begin() + kLabelOffset + kLabelBytes, boot.begin() + 512,
                      backup.begin() + kLabelOffset + kLabelBytes);
}

// The index of the root directory's label entry, or of the first free entry
// when it has none; nullopt when the cluster has neither.
struct EntrySlot {
    std::size_t index = 0;
    bool isLabel = false;
};

std::optional<EntrySlot> FindLabelSlot(std::span<const std::uint8_t> cluster) {
    std::optional<EntrySlot> free;
    for (std::size_t at = 0; at + kDirEntryBytes <= cluster.size(); at += kDirEntryBytes) {
        const std::uint8_t first = cluster[at];
        const std::uint8_t attributes = cluster[at + 11];
        if (first == kEntryEnd) {
            return free ? free : EntrySlot{at / kDirEntryBytes, false};
        }
        if (first == kEntryFree) {
            if (!free) {
                free = EntrySlot{at / kDirEntryBytes, false};
            }
            continue;
        }
        if (attributes != kAttrLongName && (attributes & kAttrVolumeId) != 0 &&
            (attributes & kAttrDirectory) == 0) {
            return EntrySlot{at / kDirEntryBytes, true};
        }
    }
    return free;
}

void StampEntry(std::span<std::uint8_t> entry, const platform::LocalTime& now) {
    const std::uint32_t time = static_cast<std::uint32_t>(now.hour) << 11 |
                               static_cast<std::uint32_t>(now.minute) << 5 |
                               static_cast<std::uint32_t>(now.second / 2);
    const int year = std::clamp(now.year, 1980, 2107);
    const std::uint32_t date = static_cast<std::uint32_t>(year - 1980) << 9 |
                               static_cast<std::uint32_t>(now.month) << 5 |
                               static_cast<std::uint32_t>(now.day);
    Put16(entry, 14, time); // DIR_CrtTime
    Put16(entry, 16, date); // DIR_CrtDate
    Put16(entry, 18, date); // DIR_LstAccDate
    Put16(entry, 22, time); // DIR_WrtTime
    Put16(entry, 24, date); // DIR_WrtDate
}

} // namespace

std::optional<std::array<char, 11>> Fat32LabelField(std::string_view label) {
    std::array<char, 11> field{};
    if (label.empty()) {
        std::memcpy(field.data(), "NO NAME    ", field.size());
        return field;
    }
    if (label.size() > field.size() || label.front() == ' ') {
        return std::nullopt;
    }
    field.fill(' ');
    for (std::size_t i = 0; i < label.size(); ++i) {
        const char c = label[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr) {
            return std::nullopt;
        }
        field[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return field;
}

bool write_fat32_label(char driveLetter, std::string_view label) {
    const auto field = Fat32LabelField(label);
    if (!field || FormatStopRequested()) {
        return false;
    }
    platform::Storage& storage = platform::Current().storage();
    LabelVolume volume(driveLetter);
    if (volume.get() == platform::kNullHandle || !volume.Lock()) {
        return false;
    }
    const std::uint32_t blockLength = scsi_read_capacity(volume.get());
    const auto disk = storage.GetGeometry(volume.get());
    const auto partition = storage.GetPartitionInfo(volume.get());
    if (!disk || !partition || partition->startingOffset < 0 || partition->length <= 0) {
        return false;
    }
    const std::uint32_t bps = disk->bytesPerSector;
    // Sector numbers below are in geometry sectors, sent as block addresses.
    if (bps < kMinSectorBytes || bps > kMaxSectorBytes || blockLength != bps) {
        return false;
    }
    const std::uint64_t p = static_cast<std::uint64_t>(partition->startingOffset) / bps;
    const std::uint64_t volumeSectors = static_cast<std::uint64_t>(partition->length) / bps;

    std::vector<std::uint8_t> boot(bps);
    if (!scsi_read_10(volume.get(), p, boot, blockLength)) {
        return false;
    }
    const std::optional<Fat32Layout> layout = TrustedLayout(boot, bps, volumeSectors);
    if (!layout) {
        return false;
    }
    std::vector<std::uint8_t> backup;
    if (layout->backupBootSector) {
        backup.resize(bps);
        if (!scsi_read_10(volume.get(), p + *layout->backupBootSector, backup, blockLength)) {
            return false;
        }
        if (!IsCopyOf(backup, boot)) {
            backup.clear(); // not a copy of this boot sector: left as it is
        }
    }
    std::vector<std::uint8_t> root(std::size_t{layout->clusterSectors} * bps);
    if (!scsi_read_10(volume.get(), p + layout->rootSector, root, blockLength)) {
        return false;
    }

    // The root directory's entry: replaced, made in the first free place, or
    // (for no label) deleted.
    const std::optional<EntrySlot> slot = FindLabelSlot(root);
    const bool noLabel = label.empty();
    if (!slot && !noLabel) {
        return false;
    }
    std::optional<std::uint64_t> dirSector;
    if (slot && (slot->isLabel || !noLabel)) {
        const std::span<std::uint8_t> entry(root.data() + slot->index * kDirEntryBytes,
                                            kDirEntryBytes);
        if (noLabel) {
            entry[0] = kEntryFree;
        } else {
            if (!slot->isLabel) {
                std::fill(entry.begin(), entry.end(), 0);
                entry[11] = kAttrVolumeId;
            }
            std::memcpy(entry.data(), field->data(), kLabelBytes);
            StampEntry(entry, platform::Current().system().Now());
        }
        dirSector = slot->index * kDirEntryBytes / bps;
    }

    std::memcpy(boot.data() + kLabelOffset, field->data(), kLabelBytes);
    if (!backup.empty()) {
        std::memcpy(backup.data() + kLabelOffset, field->data(), kLabelBytes);
    }
    if (FormatStopRequested()) {
        return false;
    }
    if (dirSector) {
        const std::span<const std::uint8_t> sector(root.data() + *dirSector * bps, bps);
        if (!write_sector_LBA(volume.get(), sector, bps, p + layout->rootSector + *dirSector,
                              blockLength)) {
            return false;
        }
    }
    if (!backup.empty() &&
        !write_sector_LBA(volume.get(), backup, bps, p + *layout->backupBootSector, blockLength)) {
        return false;
    }
    return write_sector_LBA(volume.get(), boot, bps, p, blockLength);
}
