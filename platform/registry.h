#pragma once
// Registry-style values the engines read. Keys and value names are the
// system's own:
//   "SYSTEM\CurrentControlSet\Services\Disk\Enum": "Count" (Dword) and
//       "0", "1", … (String: the instance ID of each disk, e.g.
//       "USBSTOR\Disk&Ven_…\…" or "SCSI\Disk&Ven_ATA&Prod_…\…")
//   "SYSTEM\CurrentControlSet\Enum\<instance ID>": "ParentIdPrefix" (String)
// Reads only; any thread.

#include "platform/device_tree.h"

#include <optional>
#include <string_view>

namespace platform {

class Registry {
public:
    virtual ~Registry() = default;
    // nullopt when the key or the value does not exist.
    virtual std::optional<PropertyValue> ReadValue(std::string_view key,
                                                   std::string_view valueName) = 0;
};

} // namespace platform
