#pragma once
// `health DISK [--json]`: the drive's own health (SMART) and the sector-size
// truth of its layout, read as Start's checks read them, as text or as one
// JSON document (schema in docs/cli.md). A failing drive is a result (exit
// status 0); a drive that cannot be opened or identified is a failure.

#include "cli/cli_options.h"
#include "drive/smart.h"

#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace cli {

// The health report as JSON: "status", "reason", the counts (null where the
// drive does not report them) and, with `attributes`, every attribute.
nlohmann::ordered_json HealthJson(const smart::HealthReport& health, bool attributes);

int RunHealth(const HealthOptions& options, const std::string& program, std::ostream& out,
              std::ostream& err);

} // namespace cli
