#pragma once
// What the tests that run inside the virtual machine share: the emulator's
// control port (plug, unplug, faults), its command log in the share, waits
// on sysfs, and the Linux backend installed as the program installs it.

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace vmtest {

// True inside the guest (the rig sets TARVO_VM_GUEST); the tests skip elsewhere.
bool InGuest();
#define SKIP_OUTSIDE_GUEST()                                                                       \
    do {                                                                                           \
        if (!::vmtest::InGuest()) {                                                                \
            GTEST_SKIP() << "runs only inside the VM rig (vm/run-guest.sh)";                       \
        }                                                                                          \
    } while (false)

// One command to the emulator over the virtio-serial port "tarvo.emu";
// its one-line answer ("ok …" / "error …"), or "error: …" when the port is missing.
std::string Emu(const std::string& command);

// The emulator's log as it stands (the share's emu.log).
std::vector<std::string> EmuLog();
// The log lines of one device after the last line that holds `mark`.
std::vector<std::string> EmuLogSince(const std::string& mark, const std::string& device);

// Waits up to `timeout` for `condition`; true when it held.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A sysfs attribute without its line end; nullopt when absent.
std::optional<std::string> ReadAttribute(const std::string& path);

// The block device (e.g. "sdb") whose USB device has this serial number.
std::optional<std::string> DiskOfUsbSerial(const std::string& serial);
// The USB device folder (e.g. "/sys/bus/usb/devices/2-1") of a block device.
std::optional<std::string> UsbDeviceOfDisk(const std::string& disk);

// Waits until `count` SCSI disks are attached (and their partitions read).
bool WaitForDisks(std::size_t count);
std::vector<std::string> Disks(); // "sda", "sdb", … of USB disks

// Runs a program (no shell); exit status and output.
struct Result {
    int status = -1;
    std::string output;
};
Result RunProgram(const std::vector<std::string>& argv);

} // namespace vmtest
