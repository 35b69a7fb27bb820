#pragma once
// A sample machine as a hand-built sysfs tree: an xHCI controller with its
// USB 2 and USB 3 root hubs, an external USB 2 hub carrying a usb-storage
// disk (sdb, one partition), a UAS disk on a USB 3 port (sdc, a partition at
// sector 63), a usb-storage stick without a serial number (sdd, removable),
// a SATA disk on an AHCI controller (sda, two partitions) and a loop device.

#include "tests/linux/fake_sysfs.h"

#include <string>

namespace fakesys {

struct SampleMachine {
    fakesys::FakeSysfs tree;
    std::string xhci, ahci, rootHub2, rootHub3, hub, passport, halvern, stick;
    std::string sda, sdb, sdc, sdd;

    SampleMachine();
};

} // namespace fakesys
