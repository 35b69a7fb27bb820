#pragma once
// SCSI block commands on a simulated disk: READ CAPACITY (10), READ (10/16),
// WRITE (10/16), VERIFY (10/16), with the faults the bench scripts.

#include "platform/passthrough.h"
#include "platform/sim/machine.h"

namespace sim {

// True when the operation code is a block command this emulation answers.
bool IsBlockCommand(std::uint8_t opcode);
// Carries out one block command on the disk.
platform::ScsiResult BlockCommand(Machine& machine, Disk& disk,
                                  const platform::ScsiRequest& request);

} // namespace sim
