#pragma once
// The Linux backend: the platform interfaces on this machine's real disks.

#include "platform/platform.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace linuxbackend {

// Whether this process may open block devices for reading and writing; when
// not, `why` says so and names how to start the program with the rights it
// needs.
bool HasDiskAccess(std::string* why);

// What HasDiskAccess says for a process that is root or not and has these
// effective capabilities (bit N: capability N); empty when it may open disks.
// Root without CAP_SYS_ADMIN or CAP_SYS_RAWIO is told which one is missing.
std::string DiskAccessRefusal(bool root, std::uint64_t effectiveCapabilities);

// The backend for this machine. `sysRoot` prefixes every sysfs and device
// node path (tests point it at a dumped tree); "/" on a real machine.
// The environment variable TARVO_TREAT_AS_USB (loop devices, separated by
// ',' or ':', e.g. "/dev/loop3") makes those loop devices count as USB
// mass-storage disks (see LinuxPlatformOptions).
std::shared_ptr<platform::Platform> CreateLinuxPlatform(const std::string& sysRoot = "/");

struct LinuxPlatformOptions {
    std::string sysRoot = "/";
    // Loop devices ("/dev/loopN") taken for USB mass-storage disks: their
    // partitions get drive letters like a USB disk's. Only loop devices are
    // accepted, so no setting can hand out the machine's own disks.
    std::vector<std::string> usbDisks;
    // Loop devices taken for a USB disk whose whole device is one volume
    // (no partition table): the device itself gets a drive letter.
    std::vector<std::string> usbVolumes;
    // Also read TARVO_TREAT_AS_USB (added to usbDisks).
    bool readEnvironment = true;
    // Directory of the named mutexes' lock files.
    std::string lockDirectory = "/run/tarvo";
};

// nullptr and a message in *error when an option names something that is not
// a loop device.
std::shared_ptr<platform::Platform> CreateLinuxPlatform(const LinuxPlatformOptions& options,
                                                        std::string* error = nullptr);

// For the benchmark and tests: a backend in which the loop device `device`
// is a USB disk's whole-device volume. *letter receives its drive letter
// ("C" when no other USB volume is present). nullptr and *error when it is
// not an attached loop device.
std::shared_ptr<platform::Platform> CreatePlatformForLoopVolume(const std::string& device,
                                                                char* letter, std::string* error);

// For the benchmark on a USB disk: the backend of this machine as the program
// creates it, and in *letter the drive letter of the volume on `partition`, a
// partition of a USB mass-storage disk given by its kernel name ("sdb1").
// nullptr and *error when no such partition has a letter.
std::shared_ptr<platform::Platform> CreatePlatformForUsbPartition(const std::string& partition,
                                                                  char* letter, std::string* error);

} // namespace linuxbackend
