#include "platform/linux/pkexec_start.h"

#include <cstdlib>

namespace linuxbackend {

bool StartedThroughPkexec() {
    return std::getenv("PKEXEC_UID") != nullptr;
}

std::string RefusedThroughPkexec(const std::string& program, const std::string& what) {
    return program + ": " + what +
           " is not available when started through pkexec (it runs unattended or writes a "
           "file as root); run it as root from a terminal instead, e.g. with sudo";
}

} // namespace linuxbackend
