#pragma once
// SCSI and ATA pass-through on Linux: SG_IO to the whole disk under a disk or
// volume handle; block-command emulation where the device refuses SG_IO.
// Through a volume handle, block writes are confined to that volume.

#include "platform/linux/backend.h"
#include "platform/passthrough.h"

namespace linuxbackend {

class LinuxPassThrough final : public platform::PassThrough {
public:
    explicit LinuxPassThrough(Backend& backend) : backend_(backend) {}
    platform::ScsiResult Scsi(platform::Handle handle,
                              const platform::ScsiRequest& request) override;
    platform::AtaResult Ata(platform::Handle handle, const platform::AtaRequest& request) override;

private:
    Backend& backend_;
};

// Whether a write-type command block stays inside the blocks [first, first + count).
bool WriteInside(std::span<const std::uint8_t> cdb, std::uint64_t first, std::uint64_t count);

} // namespace linuxbackend
