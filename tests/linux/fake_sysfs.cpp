/*
 * Builds an imitation of /sys and /dev out of plain files, folders and symbolic links under one
 * temporary folder, which the destructor deletes. Paths given to and returned by the methods are
 * logical ones such as "/sys/devices/...", and the root folder is put in front only when the disk
 * is touched. Each Add method returns the path of what it made, to be passed as the parent of the
 * next: PCI root, controller, root hub, USB device, its interface, disk, partition. A hub has to
 * exist before a device is added to it, because the device copies its bus number from the hub's
 * files.
 */
#include "tests/linux/fake_sysfs.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fakesys {

namespace fs = std::filesystem;

namespace {

// Pads with zeros to at least the given width and never shortens a longer value: Hex(0x3, 4) gives
// "0003".
std::string Hex(unsigned value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*x", digits, value);
    return buffer;
}

std::string Base(const std::string& path) {
    return fs::path(path).filename().string();
}

// Follows the kernel's naming of USB devices. Port 4 of root hub "usb1" holds "1-4", and port 3 of
// the hub "1-4" holds "1-4.3".
std::string ChildName(const std::string& hub, int port) {
    const std::string base = Base(hub);
    if (base.rfind("usb", 0) == 0) {
        return base.substr(3) + "-" + std::to_string(port);
    }
    return base + "." + std::to_string(port);
}

} // namespace

FakeSysfs::FakeSysfs() {
    std::string pattern = (fs::temp_directory_path() / "tarvo-sysfs-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string and is
    // the real folder name only after the call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
    // These folders exist even when no device is added. The hub driver folder is also needed by
    // AddRootHub, which links to it without creating it.
    Dir("/sys/class/block");
    Dir("/sys/bus/usb/devices");
    Dir("/sys/bus/usb/drivers/usb-storage");
    Dir("/sys/bus/usb/drivers/uas");
    Dir("/sys/bus/usb/drivers/hub");
    Dir("/sys/bus/usb/drivers/usbhid");
    Dir("/sys/bus/pci/drivers");
    Dir("/dev");
}

FakeSysfs::~FakeSysfs() {
    // The error_code overload keeps a failed deletion from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void FakeSysfs::Dir(const std::string& logical) const {
    // The paths are joined as strings on purpose: joining with the path operator / would drop the
    // root, because the logical path is absolute.
    fs::create_directories(root_ + logical);
}

void FakeSysfs::File(const std::string& logical, const std::string& content) const {
    // Missing parent folders are created here, so callers can write files in any order and make a
    // device folder just by writing into it. An existing file is replaced.
    fs::create_directories(fs::path(root_ + logical).parent_path());
    std::ofstream out(root_ + logical, std::ios::binary | std::ios::trunc);
    out << content;
}

void FakeSysfs::Binary(const std::string& logical, const std::vector<std::uint8_t>& content) const {
    fs::create_directories(fs::path(root_ + logical).parent_path());
    std::ofstream out(root_ + logical, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
}

void FakeSysfs::Link(const std::string& logical, const std::string& target) const {
    const fs::path link(logical);
    fs::create_directories(fs::path(root_ + logical).parent_path());
    // The relative path is worked out between the logical paths, without the root, so the link
    // stays inside the temporary tree and does not lead to the machine's real /sys. A link
    // /sys/class/block/sdb to /sys/devices/x becomes "../../devices/x".
    const fs::path relative = fs::path(target).lexically_relative(link.parent_path());
    std::error_code ignored;
    // create_symlink throws when the name is taken, so an earlier link is removed first. It is no
    // error if there was none.
    fs::remove(root_ + logical, ignored);
    fs::create_symlink(relative, root_ + logical);
}

// Deletes a whole subtree, and a path that does not exist is ignored. Links elsewhere that point
// into the subtree stay behind and dangle, so they need a Remove of their own.
void FakeSysfs::Remove(const std::string& logical) const {
    std::error_code ignored;
    fs::remove_all(root_ + logical, ignored);
}

// Returns the content with its trailing newline, or an empty string when the file cannot be
// opened.
std::string FakeSysfs::Read(const std::string& logical) const {
    std::ifstream in(root_ + logical, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string FakeSysfs::AddPciRoot(const std::string& name) const {
    const std::string path = "/sys/devices/" + name;
    // Writing the empty uevent file is what creates the folder.
    File(path + "/uevent", "");
    return path;
}

std::string FakeSysfs::AddPci(const std::string& parent, const std::string& name,
                              std::uint16_t vendor, std::uint16_t device, std::uint32_t pciClass,
                              const std::string& driver, std::uint16_t subsystemVendor,
                              std::uint16_t subsystemDevice, std::uint8_t revision) const {
    const std::string path = parent + "/" + name;
    File(path + "/vendor", "0x" + Hex(vendor, 4) + "\n");
    File(path + "/device", "0x" + Hex(device, 4) + "\n");
    File(path + "/class", "0x" + Hex(pciClass, 6) + "\n");
    File(path + "/subsystem_vendor", "0x" + Hex(subsystemVendor, 4) + "\n");
    File(path + "/subsystem_device", "0x" + Hex(subsystemDevice, 4) + "\n");
    File(path + "/revision", "0x" + Hex(revision, 2) + "\n");
    File(path + "/uevent", "DRIVER=" + driver + "\n");
    Link(path + "/subsystem", "/sys/bus/pci");
    // A device without a driver has no driver link, as in real sysfs. The driver's folder is made
    // separately because Link creates only the parent of the link, not its target.
    if (!driver.empty()) {
        Dir("/sys/bus/pci/drivers/" + driver);
        Link(path + "/driver", "/sys/bus/pci/drivers/" + driver);
    }
    return path;
}

namespace {

// Any speed other than low, full and high speed counts as SuperSpeed, so "5000" and "10000" both
// do.
bool SuperSpeed(const UsbDeviceDesc& desc) {
    return desc.speed != "1.5" && desc.speed != "12" && desc.speed != "480";
}

} // namespace

// Lays out the 18 bytes of a USB device descriptor, with 16-bit values low byte first: vendor
// 0x1058 becomes 0x58, 0x10 at offsets 8 and 9.
std::vector<std::uint8_t> FakeSysfs::DeviceDescriptor(const UsbDeviceDesc& desc) {
    const std::uint8_t iManufacturer = desc.manufacturer.empty() ? 0 : 1;
    const std::uint8_t iProduct = desc.product.empty() ? 0 : 2;
    // String index 0 means that there is no string. A serial that is set but empty still gets
    // index 3, unlike an empty manufacturer or product.
    const std::uint8_t iSerial = desc.serial ? 3 : 0;
    return {18,
            1,
            static_cast<std::uint8_t>(desc.bcdUsb & 0xFF),
            static_cast<std::uint8_t>(desc.bcdUsb >> 8),
            desc.deviceClass,
            0,
            static_cast<std::uint8_t>(desc.deviceClass == 9 ? 1 : 0),
            static_cast<std::uint8_t>(SuperSpeed(desc) ? 9 : 64), // SuperSpeed: 2^9 bytes
            static_cast<std::uint8_t>(desc.vendorId & 0xFF),
            static_cast<std::uint8_t>(desc.vendorId >> 8),
            static_cast<std::uint8_t>(desc.productId & 0xFF),
            static_cast<std::uint8_t>(desc.productId >> 8),
            static_cast<std::uint8_t>(desc.bcdDevice & 0xFF),
            static_cast<std::uint8_t>(desc.bcdDevice >> 8),
            iManufacturer,
            iProduct,
            iSerial,
            1};
}

// Emits the configuration header, then for each interface its descriptor followed by its
// endpoints. The order matters, because a reader assigns each endpoint to the interface descriptor
// before it. The total length starts as 0 and is filled in at the end.
std::vector<std::uint8_t> FakeSysfs::ConfigurationDescriptor(const UsbDeviceDesc& desc) {
    std::vector<std::uint8_t> out = {
        9, 2, 0, 0, static_cast<std::uint8_t>(desc.interfaceDrivers.size()), 1, 0, 0x80, 250};
    for (std::size_t i = 0; i < desc.interfaceDrivers.size(); ++i) {
        // Class 9 of the device overrides the driver name, usbhid gives 3, and any other driver
        // counts as mass storage, 8. AddUsbDevice writes bInterfaceClass by the same rule.
        const std::uint8_t cls = desc.deviceClass == 9                  ? 9
                                 : desc.interfaceDrivers[i] == "usbhid" ? 3
                                                                        : 8;
        // A UAS device offers bulk-only as alternate setting 0 and UAS (four
        // pipes) as alternate setting 1, which the uas driver selects.
        const bool uas = desc.interfaceDrivers[i] == "uas";
        const bool superSpeed = SuperSpeed(desc);
        // High byte of the packet size, whose low byte is 0: 0x0400 is 1024 bytes and 0x0200 is
        // 512. The wMaxPacketSize files of AddUsbDevice agree with it.
        const std::uint8_t packetHigh = superSpeed ? 0x04 : 0x02;
        const auto endpoint = [&](std::uint8_t address, bool streams) {
            const std::vector<std::uint8_t> ep = {7, 5, address, 2, 0x00, packetHigh, 0};
            out.insert(out.end(), ep.begin(), ep.end());
            if (superSpeed) {
                // On SuperSpeed a companion descriptor must directly follow its endpoint. The
                // stream count is an exponent, so 5 stands for 2^5 = 32 streams.
                const std::vector<std::uint8_t> companion = {
                    6, 0x30, 0, static_cast<std::uint8_t>(streams ? 5 : 0), 0, 0};
                out.insert(out.end(), companion.begin(), companion.end());
            }
        };
        // The fifth byte, 2, is the endpoint count and must match the two calls below. In an
        // address the top bit marks the direction towards the host, so 0x81 is IN and 0x02 is OUT.
        const std::vector<std::uint8_t> interface = {
            9, 4, static_cast<std::uint8_t>(i), 0, 2, cls, 6, 0x50, 0};
        out.insert(out.end(), interface.begin(), interface.end());
        endpoint(0x81, false);
        endpoint(0x02, false);
        if (uas) {
            const std::vector<std::uint8_t> alternate = {
                9, 4, static_cast<std::uint8_t>(i), 1, 4, cls, 6, 0x62, 0};
            out.insert(out.end(), alternate.begin(), alternate.end());
            std::uint8_t usage = 1;
            // The order of the addresses sets each pipe's usage: 0x04 gets 1 (command), 0x83 gets
            // 2 (status), 0x85 gets 3 (data in) and 0x06 gets 4 (data out). The command pipe is
            // the one without streams.
            for (const std::uint8_t address : {0x04, 0x83, 0x85, 0x06}) {
                endpoint(address, address != 0x04);
                const std::vector<std::uint8_t> pipe = {4, 0x24, usage++, 0};
                out.insert(out.end(), pipe.begin(), pipe.end());
            }
        }
    }
    // The total covers the header too. One usb-storage interface at speed 480 gives 9 + 9 + 2 * 7
    // = 32, and one uas interface at 5000 gives 9 + 9 + 26 + 9 + 4 * 17 = 121.
    out[2] = static_cast<std::uint8_t>(out.size() & 0xFF);
    out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    return out;
}

std::string FakeSysfs::AddRootHub(const std::string& controller, int bus, int ports,
                                  bool superSpeed) const {
    const std::string name = "usb" + std::to_string(bus);
    const std::string path = controller + "/" + name;
    // This description feeds only the binary descriptors. The text files below repeat its values
    // as literals, so a change to one has to be made in the other.
    UsbDeviceDesc desc;
    desc.vendorId = 0x1d6b;
    desc.productId = superSpeed ? 0x0003 : 0x0002;
    desc.bcdDevice = 0x0606;
    desc.bcdUsb = superSpeed ? 0x0300 : 0x0200;
    desc.deviceClass = 9;
    desc.interfaceDrivers = {"hub"};
    File(path + "/busnum", std::to_string(bus) + "\n");
    File(path + "/devnum", "1\n");
    File(path + "/idVendor", "1d6b\n");
    File(path + "/idProduct", Hex(desc.productId, 4) + "\n");
    File(path + "/bcdDevice", "0606\n");
    File(path + "/bDeviceClass", "09\n");
    File(path + "/maxchild", std::to_string(ports) + "\n");
    File(path + "/version", superSpeed ? " 3.00\n" : " 2.00\n");
    File(path + "/speed", superSpeed ? "5000\n" : "480\n");
    File(path + "/bmAttributes", "e0\n");
    File(path + "/bConfigurationValue", "1\n");
    File(path + "/uevent", "DEVTYPE=usb_device\n");
    auto descriptors = DeviceDescriptor(desc);
    const auto config = ConfigurationDescriptor(desc);
    // As in sysfs, the descriptors file holds the device descriptor with the configuration
    // appended to it.
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    Binary(path + "/descriptors", descriptors);
    // The interface of a root hub is named after the bus with port 0, such as "1-0:1.0", and
    // AddUsbDevice rebuilds this name to find the port folders.
    const std::string interface = path + "/" + std::to_string(bus) + "-0:1.0";
    File(interface + "/bInterfaceClass", "09\n");
    Link(interface + "/driver", "/sys/bus/usb/drivers/hub");
    for (int port = 1; port <= ports; ++port) {
        const std::string portDir = interface + "/" + name + "-port" + std::to_string(port);
        File(portDir + "/connect_type", "hotplug\n"); // no "state": not on a 6.1 kernel
    }
    Link("/sys/bus/usb/devices/" + name, path);
    return path;
}

std::string FakeSysfs::AddUsbDevice(const std::string& hub, int port, const UsbDeviceDesc& desc,
                                    int devnum, std::string* interfacePath) const {
    const std::string name = ChildName(hub, port);
    const std::string path = hub + "/" + name;
    // The text is read with its newline and written on unchanged, so the device always reports the
    // same bus as its hub.
    const std::string bus = Read(hub + "/busnum");
    File(path + "/busnum", bus);
    File(path + "/devnum", std::to_string(devnum) + "\n");
    File(path + "/idVendor", Hex(desc.vendorId, 4) + "\n");
    File(path + "/idProduct", Hex(desc.productId, 4) + "\n");
    File(path + "/bcdDevice", Hex(desc.bcdDevice, 4) + "\n");
    File(path + "/bDeviceClass", Hex(desc.deviceClass, 2) + "\n");
    File(path + "/speed", desc.speed + "\n");
    File(path + "/maxchild", std::to_string(desc.maxChild) + "\n");
    File(path + "/bConfigurationValue", "1\n");
    File(path + "/bmAttributes", "80\n");
    File(path + "/bNumInterfaces", " " + std::to_string(desc.interfaceDrivers.size()) + "\n");
    char version[16];
    // The kernel pads the major part to two places, so 0x0210 becomes " 2.10" with a leading
    // space.
    std::snprintf(version, sizeof version, "%2x.%02x\n", desc.bcdUsb >> 8, desc.bcdUsb & 0xFF);
    File(path + "/version", version);
    File(path + "/uevent", "DEVTYPE=usb_device\n");
    // A string the device lacks has no file at all, which is how sysfs shows it.
    if (!desc.manufacturer.empty()) {
        File(path + "/manufacturer", desc.manufacturer + "\n");
    }
    if (!desc.product.empty()) {
        File(path + "/product", desc.product + "\n");
    }
    if (desc.serial) {
        File(path + "/serial", *desc.serial + "\n");
    }
    auto descriptors = DeviceDescriptor(desc);
    const auto config = ConfigurationDescriptor(desc);
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    Binary(path + "/descriptors", descriptors);
    for (std::size_t i = 0; i < desc.interfaceDrivers.size(); ++i) {
        const std::string interface = path + "/" + name + ":1." + std::to_string(i);
        const std::string& driver = desc.interfaceDrivers[i];
        File(interface + "/bInterfaceClass", desc.deviceClass == 9 ? "09\n"
                                             : driver == "usbhid"  ? "03\n"
                                                                   : "08\n");
        // The current alternate setting and its endpoints (UAS: setting 1).
        const bool uas = driver == "uas";
        File(interface + "/bAlternateSetting", uas ? " 1\n" : " 0\n");
        File(interface + "/bInterfaceProtocol", uas ? "62\n" : "50\n");
        Dir("/sys/bus/usb/drivers/" + driver);
        Link(interface + "/driver", "/sys/bus/usb/drivers/" + driver);
        // Only the endpoints of the active setting get folders, while the descriptors file lists
        // both settings of a UAS device. The addresses must match those in
        // ConfigurationDescriptor.
        const std::vector<std::string> addresses =
            uas ? std::vector<std::string>{"04", "83", "85", "06"}
                : std::vector<std::string>{"81", "02"};
        for (const std::string& address : addresses) {
            const std::string endpoint = interface + "/ep_" + address;
            File(endpoint + "/bEndpointAddress", address + "\n");
            File(endpoint + "/bmAttributes", "02\n");
            File(endpoint + "/wMaxPacketSize", SuperSpeed(desc) ? "0400\n" : "0200\n");
            File(endpoint + "/bInterval", "00\n");
        }
        // With an empty driver list the loop does not run and the caller's string keeps its old
        // value.
        if (i == 0 && interfacePath != nullptr) {
            *interfacePath = interface;
        }
        // An external hub gets its port folders under its first interface, numbered from 1. They
        // hold no device link until a device is added to that port.
        if (desc.deviceClass == 9 && i == 0) {
            for (int child = 1; child <= desc.maxChild; ++child) {
                const std::string portDir =
                    interface + "/" + name + "-port" + std::to_string(child);
                File(portDir + "/connect_type", "hotplug\n");
            }
        }
    }
    // The parent hub's port links to the device it holds.
    const std::string hubBase = Base(hub);
    // Must give the same names as the port folders made with the hub:
    // "usb1/1-0:1.0/usb1-port4/device" for a root hub, and "1-4/1-4:1.0/1-4-port3/device" for an
    // external one.
    const std::string hubInterface =
        hub + "/" + (hubBase.rfind("usb", 0) == 0 ? hubBase.substr(3) + "-0" : hubBase) + ":1.0";
    Link(hubInterface + "/" + hubBase + "-port" + std::to_string(port) + "/device", path);
    Link("/sys/bus/usb/devices/" + name, path);
    return path;
}

std::string FakeSysfs::AddDisk(const std::string& parent, const DiskDesc& desc) const {
    const std::string address = desc.scsiAddress;
    // The address is host:channel:target:lun. From "6:0:0:0" the part before the first colon gives
    // "host6", and the part before the last gives "target6:0:0".
    const std::string host = address.substr(0, address.find(':'));
    const std::string target = address.substr(0, address.rfind(':'));
    const std::string device = parent + "/host" + host + "/target" + target + "/" + address;
    File(device + "/scsi_level", "7\n");
    File(device + "/vendor", desc.vendor + "\n");
    File(device + "/model", desc.model + "\n");
    File(device + "/rev", desc.revision + "\n");
    File(device + "/type", "0\n");
    const std::string block = device + "/block/" + desc.name;
    File(block + "/uevent", "MAJOR=" + std::to_string(desc.major) +
                                "\nMINOR=" + std::to_string(desc.minor) + "\nDEVNAME=" + desc.name +
                                "\nDEVTYPE=disk\nDISKSEQ=" + std::to_string(desc.diskSeq) + "\n");
    // The size counts 512-byte units whatever the logical block size is, so a 1 GiB disk with
    // 4096-byte blocks still shows 2097152.
    File(block + "/size", std::to_string(desc.size512) + "\n");
    File(block + "/removable", desc.removable ? "1\n" : "0\n");
    File(block + "/ro", "0\n");
    File(block + "/queue/logical_block_size", std::to_string(desc.logicalBlock) + "\n");
    Link(block + "/device", device);
    Link("/sys/class/block/" + desc.name, block);
    // An empty regular file takes the place of the device node, since creating a real one needs
    // privileges.
    File("/dev/" + desc.name, "");
    return block;
}

// The disk argument is the block folder returned by AddDisk. The partition's folder lies inside
// it, and its start and size are in 512-byte units.
std::string FakeSysfs::AddPartition(const std::string& disk, int number, std::uint64_t start512,
                                    std::uint64_t size512, std::uint32_t minor) const {
    const std::string diskName = Base(disk);
    // The number is appended directly, "sdb" and 1 giving "sdb1", which is the naming of sd disks.
    // The fixed major number 8 below belongs to them as well.
    const std::string name = diskName + std::to_string(number);
    const std::string path = disk + "/" + name;
    File(path + "/partition", std::to_string(number) + "\n");
    File(path + "/start", std::to_string(start512) + "\n");
    File(path + "/size", std::to_string(size512) + "\n");
    File(path + "/uevent",
         "MAJOR=8\nMINOR=" + std::to_string(minor) + "\nDEVNAME=" + name + "\nDEVTYPE=partition\n");
    // Disks and partitions are linked side by side in the class folder; what tells a partition
    // apart is its "partition" file and its DEVTYPE.
    Link("/sys/class/block/" + name, path);
    File("/dev/" + name, "");
    return path;
}

} // namespace fakesys
