#pragma once
// The simulated NTFS format library: the real mkntfs run on the volume's
// bytes, its progress turned into the callback's commands.

#include "platform/sim/machine.h"
#include "platform/system.h"

#include <memory>

namespace sim {

// nullptr when the library is not available (mkntfs missing).
std::shared_ptr<platform::FormatLibrary> CreateFormatLibrary(Machine& machine);

} // namespace sim
