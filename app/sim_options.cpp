#include "app/sim_options.h"

#include <cmath>
#include <cstdlib>

std::filesystem::path DefaultStateDir() {
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    if (stateHome != nullptr && *stateHome == '/') {
        return std::filesystem::path(stateHome) / "tarvo-sim";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".local" / "state" / "tarvo-sim";
    }
    return {};
}

bool ParseSimOptions(const std::vector<std::string>& arguments, SimOptions* options,
                     std::string* error) {
    SimOptions parsed;
    bool stateGiven = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (name == "--help" || name == "-h") {
            parsed.help = true;
            continue;
        }
        if (name != "--bench" && name != "--state" && name != "--time-scale" && name != "--run") {
            *error = "unknown option '" + name + "'";
            return false;
        }
        if (i + 1 >= arguments.size()) {
            *error = "option " + name + " needs a value";
            return false;
        }
        const std::string& value = arguments[++i];
        if (name == "--bench") {
            if (value.empty()) {
                *error = "--bench needs a file";
                return false;
            }
            parsed.benchFile = value;
        } else if (name == "--state") {
            if (value.empty()) {
                *error = "--state needs a folder";
                return false;
            }
            parsed.stateDir = value;
            stateGiven = true;
        } else if (name == "--time-scale") {
            char* end = nullptr;
            const double scale = std::strtod(value.c_str(), &end);
            if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(scale) ||
                scale < 0) {
                *error = "--time-scale needs a number of at least 0, not '" + value + "'";
                return false;
            }
            parsed.timeScale = scale;
        } else {
            parsed.run = value;
        }
    }
    if (!stateGiven) {
        parsed.stateDir = DefaultStateDir();
        if (parsed.stateDir.empty() && !parsed.help) {
            *error = "no folder for the disk images: set HOME or XDG_STATE_HOME, or give --state";
            return false;
        }
    }
    *options = std::move(parsed);
    return true;
}
