#pragma once
// The machine's disks and volumes as the engines see them, read from sysfs:
// which block devices are physical drives (and their stable numbers), which of
// them are USB mass-storage disks, their partitions, and the drive letters
// that those partitions carry.
//
// Physical drive numbers: every whole disk that is hardware (not under
// /sys/devices/virtual, not a CD-ROM) gets the lowest free number when it is
// first seen (new disks in kernel-name order) and keeps it while it is present.
// Drive letters: only partitions of USB mass-storage disks get one, the lowest
// free letter from C, kept while the partition exists (same disk, number and
// start). Both tables live in the process; every scan updates them.

#include "platform/linux/sys_root.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace linuxbackend {

enum class DiskBus { Usb, Ata, Nvme, Virtio, Scsi, Mmc, Loop, Other };

struct PartitionEntry {
    std::string name;    // "sdb1"
    std::string devNode; // "/dev/sdb1"
    std::string sysPath; // canonical logical sysfs path
    std::uint32_t number = 0;
    std::uint64_t start512 = 0; // sysfs start, 512-byte units
    std::uint64_t size512 = 0;  // sysfs size, 512-byte units
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    char letter = 0; // 0 when it has none
};

struct DiskEntry {
    std::string name;    // "sdb"
    std::string devNode; // "/dev/sdb"
    std::string sysPath; // canonical logical sysfs path of the block device
    std::string key;     // identity while present
    int number = -1;     // physical drive number
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    bool removable = false;
    bool readOnly = false;
    std::uint64_t size512 = 0;
    std::uint32_t logicalBlock = 512;
    DiskBus bus = DiskBus::Other;
    bool scsi = false;              // a SCSI device: SG_IO reaches it
    bool usbStorage = false;        // a USB mass-storage disk (or taken for one)
    bool takenForUsb = false;       // a loop device taken for a USB disk
    bool wholeDeviceVolume = false; // the disk itself is the volume (no table)
    char wholeLetter = 0;           // its letter then
    std::string usbDevicePath;      // canonical sysfs path of the carrying USB device
    std::string usbDriver;          // "usb-storage" or "uas"
    std::string scsiAddress;        // "6:0:0:0" (host:channel:target:lun)
    std::string vendor;             // INQUIRY vendor, trailing blanks removed
    std::string model;              // INQUIRY product
    std::string revision;           // INQUIRY revision
    std::vector<PartitionEntry> partitions;
};

// A volume: a lettered partition, or a whole-device volume (partition null).
struct VolumeRef {
    const DiskEntry* disk = nullptr;
    const PartitionEntry* partition = nullptr;
    char letter = 0;
};

struct BlockSnapshot {
    std::vector<DiskEntry> disks; // ordered by physical drive number

    const DiskEntry* DiskByNumber(int number) const;
    const DiskEntry* DiskByName(const std::string& name) const;
    std::optional<VolumeRef> VolumeByLetter(char letter) const;
    // The lettered volumes, lowest letter first.
    std::vector<VolumeRef> Volumes() const;
};

// Loop devices that tests and the benchmark take for USB mass-storage disks.
struct UsbTakeover {
    std::set<std::string> disks;   // kernel names ("loop5"): their partitions get letters
    std::set<std::string> volumes; // kernel names: the device itself is a lettered volume
};

class BlockModel {
public:
    BlockModel(const SysRoot& root, UsbTakeover takeover);

    // Reads sysfs again, updates the numbers and letters, returns the result.
    std::shared_ptr<const BlockSnapshot> Scan();

private:
    DiskEntry ReadDisk(const std::string& name, const std::string& canonical) const;
    void ClassifyBus(DiskEntry& disk) const;

    const SysRoot& root_;
    const UsbTakeover takeover_;
    std::mutex mutex_;
    std::map<std::string, int> numbers_;  // disk key -> physical drive number
    std::map<std::string, char> letters_; // volume key -> letter
};

// The key the disk's sysfs folder gives now: the disk's own key while it is
// attached; another (a new diskseq) once the name went to a disk attached
// since; nullopt once the folder is gone.
std::optional<std::string> DiskKeyNow(const SysRoot& root, const DiskEntry& disk);

// Natural order of kernel names used for new disks: shorter names first,
// then alphabetical ("sdz" before "sdaa").
bool KernelNameBefore(const std::string& a, const std::string& b);

} // namespace linuxbackend
