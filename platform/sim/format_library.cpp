// Placeholder until the format library lands: not available.
#include "platform/sim/format_library.h"

namespace sim {

std::shared_ptr<platform::FormatLibrary> CreateFormatLibrary(Machine&) { return nullptr; }

} // namespace sim
