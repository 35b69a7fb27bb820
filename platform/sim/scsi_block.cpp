// Placeholder until the SCSI block emulation lands: answers nothing.
#include "platform/sim/scsi_block.h"

namespace sim {

bool IsBlockCommand(std::uint8_t) { return false; }

platform::ScsiResult BlockCommand(Machine&, Disk&, const platform::ScsiRequest&) {
    return {};
}

} // namespace sim
