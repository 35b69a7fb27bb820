#pragma once
// What lies behind an attached loop device. Only a loop device backed by a
// regular file may be taken for a USB disk or handed to the benchmark: one
// backed by another block device would reach that device (a real disk).

#include <optional>
#include <string>

namespace linuxbackend {

struct LoopBacking {
    bool regularFile = false;      // false: another block device is behind it
    unsigned long long device = 0; // that block device's number (regularFile false)
};

// nullopt and *error (errno) when `node` cannot be asked (ENXIO: nothing
// attached). Opens the node for reading only, to ask the loop driver.
std::optional<LoopBacking> LoopBackingOf(const std::string& node, int* error);

} // namespace linuxbackend
