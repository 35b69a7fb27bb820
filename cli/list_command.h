#pragma once
// `list [--json] [--all]`: the Halvern disks the window lists, in its order,
// as text or as one JSON document (schema in docs/cli.md); with --all also
// the USB mass-storage devices that are not listed, with the reason.

#include "cli/cli_options.h"

#include <iosfwd>
#include <memory>

namespace platform {
class Platform;
}

namespace cli {

int RunList(const ListOptions& options, const std::shared_ptr<platform::Platform>& system,
            std::ostream& out);

} // namespace cli
