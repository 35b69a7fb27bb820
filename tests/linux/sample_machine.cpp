/*
 * Builds one fixed machine in memory of its tree, working from the controllers outward. AddPci,
 * AddRootHub, AddUsbDevice and AddDisk return strings that serve as the parent argument of later
 * calls, so a parent has to be added before what hangs from it. For the USB disks the link is the
 * interface string that AddUsbDevice fills in, not the device string it returns. The strings kept
 * as members let a test name a node without spelling out its path.
 */
#include "tests/linux/sample_machine.h"

namespace fakesys {

SampleMachine::SampleMachine() {
    const std::string pci = tree.AddPciRoot("pci0000:00");
    xhci = tree.AddPci(pci, "0000:00:14.0", 0x8086, 0xa36d, 0x0c0330, "xhci_hcd", 0x1043, 0x8694,
                       0x10);
    ahci = tree.AddPci(pci, "0000:00:17.0", 0x8086, 0xa352, 0x010601, "ahci", 0x1043, 0x8694, 0x10);
    rootHub2 = tree.AddRootHub(xhci, 1, 4, false);
    rootHub3 = tree.AddRootHub(xhci, 2, 2, true);

    fakesys::UsbDeviceDesc hubDesc;
    hubDesc.vendorId = 0x05e3;
    hubDesc.productId = 0x0610;
    hubDesc.deviceClass = 9;
    hubDesc.maxChild = 4;
    hubDesc.interfaceDrivers = {"hub"};
    hubDesc.product = "USB2.0 Hub";
    hub = tree.AddUsbDevice(rootHub2, 2, hubDesc, 2);

    fakesys::UsbDeviceDesc passportDesc;
    passportDesc.vendorId = 0x1058;
    passportDesc.productId = 0x25e2;
    passportDesc.bcdDevice = 0x4004;
    passportDesc.manufacturer = "Western Digital";
    passportDesc.product = "My Passport 25E2";
    passportDesc.serial = "57584431 4535";
    std::string passportInterface;
    // The hub's string is the parent here, so this disk sits one level deeper than the stick,
    // which is on the root hub. The call must come before AddDisk for sdb, which takes
    // passportInterface as its parent.
    passport = tree.AddUsbDevice(hub, 3, passportDesc, 3, &passportInterface);

    fakesys::UsbDeviceDesc halvernDesc;
    halvernDesc.vendorId = 0x2d01;
    halvernDesc.productId = 0x0311;
    halvernDesc.bcdDevice = 0x0100;
    halvernDesc.bcdUsb = 0x0310;
    halvernDesc.speed = "5000";
    halvernDesc.manufacturer = "Halvern";
    halvernDesc.product = "Portable Drive";
    halvernDesc.serial = "A1B2C3  "; // padded, as some bridges send it
    halvernDesc.interfaceDrivers = {"uas"};
    std::string halvernInterface;
    halvern = tree.AddUsbDevice(rootHub3, 1, halvernDesc, 2, &halvernInterface);

    fakesys::UsbDeviceDesc stickDesc;
    stickDesc.vendorId = 0x058f;
    stickDesc.productId = 0x6387;
    stickDesc.product = "Mass Storage";
    std::string stickInterface;
    stick = tree.AddUsbDevice(rootHub2, 4, stickDesc, 4, &stickInterface);

    fakesys::DiskDesc sata;
    sata.name = "sda";
    sata.minor = 0;
    sata.model = "Samsung SSD 860 ";
    sata.revision = "4B6Q";
    sata.size512 = 976773168;
    sata.scsiAddress = "2:0:0:0";
    sda = tree.AddDisk(ahci + "/ata3", sata);
    // Start and size count 512-byte sectors, so the two partitions touch: 2048 + 1048576 =
    // 1050624, the start of the second.
    tree.AddPartition(sda, 1, 2048, 1048576, 1);
    tree.AddPartition(sda, 2, 1050624, 975722496, 2);

    fakesys::DiskDesc wd;
    wd.name = "sdb";
    // Whole disks are 16 minors apart, and a partition's last argument is the disk's minor plus
    // its number, here 16 + 1 = 17. Keep both in step when adding a disk or partition.
    wd.minor = 16;
    wd.vendor = "WD      ";
    wd.model = "My Passport 25E2";
    wd.revision = "4004";
    wd.size512 = 1953458176;
    wd.scsiAddress = "6:0:0:0";
    wd.diskSeq = 7;
    sdb = tree.AddDisk(passportInterface, wd);
    tree.AddPartition(sdb, 1, 2048, 1953456128, 17);

    fakesys::DiskDesc hv;
    hv.name = "sdc";
    hv.minor = 32;
    hv.vendor = "HALVERN ";
    hv.model = "Portable Drive  ";
    hv.revision = "0100";
    hv.size512 = 3907029168;
    hv.scsiAddress = "7:0:0:0";
    hv.diskSeq = 8;
    sdc = tree.AddDisk(halvernInterface, hv);
    // This partition reaches the last sector: 63 + 3907029105 = 3907029168, the size512 given
    // above. Changing one number means changing the others.
    tree.AddPartition(sdc, 1, 63, 3907029105, 33);

    fakesys::DiskDesc flash;
    flash.name = "sdd";
    flash.minor = 48;
    flash.vendor = "Generic ";
    flash.model = "Flash Disk      ";
    flash.revision = "8.07";
    flash.size512 = 15728640;
    flash.removable = true;
    flash.scsiAddress = "8:0:0:0";
    flash.diskSeq = 9;
    sdd = tree.AddDisk(stickInterface, flash);
    tree.AddPartition(sdd, 1, 2048, 15726592, 49);

    // A loop device is no physical drive.
    const std::string loop = "/sys/devices/virtual/block/loop0";
    tree.File(loop + "/uevent", "MAJOR=7\nMINOR=0\nDEVNAME=loop0\nDEVTYPE=disk\n");
    tree.File(loop + "/size", "131072\n");
    tree.Link("/sys/class/block/loop0", loop);
}

} // namespace fakesys
