#pragma once
// A hand-built sysfs tree in a temporary folder, laid out as the kernel lays
// out USB controllers, hubs, USB storage devices, SCSI disks, ATA disks and
// their partitions, with the class and bus links that point into it. The
// Linux backend reads it through its root-prefixed path object.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fakesys {

struct UsbDeviceDesc {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bcdDevice = 0x0100;
    std::uint16_t bcdUsb = 0x0200;
    std::uint8_t deviceClass = 0;
    std::string manufacturer;          // "" = no string
    std::string product;               // "" = no string
    std::optional<std::string> serial; // nullopt = no serial number
    std::string speed = "480";
    int maxChild = 0; // hubs: their port count
    std::vector<std::string> interfaceDrivers = {"usb-storage"};
};

struct DiskDesc {
    std::string name; // "sdb"
    std::uint32_t major = 8;
    std::uint32_t minor = 16;
    std::string vendor = "ATA     "; // INQUIRY strings, padded as the kernel shows them
    std::string model;
    std::string revision;
    std::uint64_t size512 = 0;
    bool removable = false;
    std::uint32_t logicalBlock = 512;
    std::string scsiAddress = "6:0:0:0";
    int diskSeq = 1;
};

class FakeSysfs {
public:
    FakeSysfs();
    ~FakeSysfs();
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    const std::string& Root() const { return root_; }

    void Dir(const std::string& logical) const;
    void File(const std::string& logical, const std::string& content) const;
    void Binary(const std::string& logical, const std::vector<std::uint8_t>& content) const;
    // A symbolic link at `logical` pointing (relatively) to `target`.
    void Link(const std::string& logical, const std::string& target) const;
    void Remove(const std::string& logical) const;
    std::string Read(const std::string& logical) const;

    std::string AddPciRoot(const std::string& name) const;
    std::string AddPci(const std::string& parent, const std::string& name, std::uint16_t vendor,
                       std::uint16_t device, std::uint32_t pciClass, const std::string& driver,
                       std::uint16_t subsystemVendor = 0, std::uint16_t subsystemDevice = 0,
                       std::uint8_t revision = 0) const;
    // A root hub "usb<bus>" under a controller, with `ports` ports.
    std::string AddRootHub(const std::string& controller, int bus, int ports,
                           bool superSpeed) const;
    // A USB device on `port` of `hub`, with its interfaces (the first
    // interface path is returned in *interfacePath).
    std::string AddUsbDevice(const std::string& hub, int port, const UsbDeviceDesc& desc,
                             int devnum, std::string* interfacePath = nullptr) const;
    // A SCSI disk under `parent` (a USB interface or an ATA port), with its
    // host, target and device directories; returns the block directory.
    std::string AddDisk(const std::string& parent, const DiskDesc& desc) const;
    std::string AddPartition(const std::string& disk, int number, std::uint64_t start512,
                             std::uint64_t size512, std::uint32_t minor) const;

    static std::vector<std::uint8_t> DeviceDescriptor(const UsbDeviceDesc& desc);
    static std::vector<std::uint8_t> ConfigurationDescriptor(const UsbDeviceDesc& desc);

private:
    std::string root_;
};

} // namespace fakesys
