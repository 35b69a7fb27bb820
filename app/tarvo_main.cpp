// tarvo: the utility on this machine's real disks.
#include "app/tarvo_app.h"
#include "platform/linux/linux_platform.h"

#include <QApplication>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        std::cerr << "tarvo: takes no options\n";
        return 2;
    }
    std::string why;
    if (!linuxbackend::HasDiskAccess(&why)) {
        std::cerr << "tarvo: "
                  << (why.empty() ? "no right to open the disks for reading and writing." : why)
                  << "\n";
        if (why.find("pkexec") == std::string::npos) {
            std::cerr << "tarvo: start it with the rights it needs:  pkexec tarvo\n";
        }
        if (why.find("sudo") == std::string::npos) {
            std::cerr << "tarvo: or, from a terminal:  sudo tarvo\n";
        }
        return 1;
    }
    if (!HasDisplay()) {
        std::cerr << "tarvo: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are "
                     "not set)\n";
        return 1;
    }
    platform::Install(linuxbackend::CreateLinuxPlatform());
    QApplication application(argc, argv);
    return CTarvoApp().InitInstance(true);
}
