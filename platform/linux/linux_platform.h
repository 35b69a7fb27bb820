#pragma once
// The Linux backend: the platform interfaces on this machine's real disks.

#include "platform/platform.h"

#include <memory>
#include <string>

namespace linuxbackend {

// Whether this process may open block devices for reading and writing; when
// not, `why` says so and names how to start the program with the rights it
// needs.
bool HasDiskAccess(std::string* why);

// The backend for this machine. `sysRoot` prefixes every sysfs path (tests
// point it at a dumped tree); "/" on a real machine.
std::shared_ptr<platform::Platform> CreateLinuxPlatform(const std::string& sysRoot = "/");

} // namespace linuxbackend
