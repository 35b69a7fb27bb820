// tarvo: the utility on this machine's real disks.
#include "app/command_line.h"
#include "app/run_script.h"
#include "app/scripted_session.h"
#include "app/sim_options.h"
#include "app/stop_signals_window.h"
#include "app/tarvo_app.h"
#include "app/tarvo_options.h"
#include "cli/cli_main.h"
#include "cli/cli_options.h"
#include "cli/diagnose.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/pkexec_start.h"

#include <QApplication>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

// Why the disks cannot be opened and, for a user who is not root, how to start
// the program so that they can: one line each. `command` is how the user
// started it ("tarvo", "tarvo --diagnose").
std::string MissingRightsText(const std::string& why, const std::string& command) {
    std::string text =
        (why.empty() ? "no right to open the disks for reading and writing." : why) + "\n";
    if (::geteuid() == 0) {
        return text; // another start gives root nothing more
    }
    if (why.find("pkexec") == std::string::npos) {
        text += "start it with the rights it needs:  pkexec " + command + "\n";
    }
    if (why.find("sudo") == std::string::npos) {
        text += "or, from a terminal:  sudo " + command + "\n";
    }
    return text;
}

// Each line of `text` on stderr, behind the program's name.
void PrintMissingRights(const std::string& text) {
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        std::cerr << "tarvo: " << text.substr(begin, end - begin + 1);
    }
}

// A display a person looks at: DISPLAY or WAYLAND_DISPLAY, and no Qt platform
// that draws nowhere (a box there would wait for an answer nobody can give).
bool HasScreen() {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string qpa = platform != nullptr ? platform : "";
    return (set("DISPLAY") || set("WAYLAND_DISPLAY")) && qpa.rfind("offscreen", 0) != 0 &&
           qpa.rfind("minimal", 0) != 0;
}

} // namespace

int main(int argc, char** argv) {
    // Subcommands: the command line (cli/), without the window.
    if (argc > 1 && cli::IsSubcommand(argv[1])) {
        cli::Program program;
        program.name = program.usage = "tarvo";
        program.refuseUnderPkexec = true;
        program.makePlatform = [argv]() -> std::shared_ptr<platform::Platform> {
            std::string why;
            if (!linuxbackend::HasDiskAccess(&why)) {
                PrintMissingRights(MissingRightsText(why, std::string("tarvo ") + argv[1]));
                return nullptr;
            }
            auto system = linuxbackend::CreateLinuxPlatform();
            platform::Install(system);
            return system;
        };
        return cli::RunSubcommand(program, std::vector<std::string>(argv + 1, argv + argc));
    }
    TarvoOptions options;
    std::string error;
    if (!ParseTarvoOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
        std::cerr << "tarvo: " << error << "\n" << kTarvoUsage;
        return 2;
    }
    if (options.help) {
        std::cout << kTarvoUsage << cli::SubcommandUsage("sudo tarvo");
        return 0;
    }
    if (options.version) {
        std::cout << VersionText("tarvo") << "\n";
        return 0;
    }
    if (const std::string refused = OptionRefusedThroughPkexec(options);
        !refused.empty() && linuxbackend::StartedThroughPkexec()) {
        std::cerr << linuxbackend::RefusedThroughPkexec("tarvo", refused) << "\n";
        return 1;
    }
    ParsedScript script;
    if (options.run) {
        script = ParseScript(*options.run);
        if (!script.error.empty()) {
            std::cerr << "tarvo: --run: " << script.error << "\n";
            return 2;
        }
    }

    std::string why;
    if (!linuxbackend::HasDiskAccess(&why)) {
        const std::string text =
            MissingRightsText(why, options.diagnose ? "tarvo --diagnose" : "tarvo");
        PrintMissingRights(text);
        // Started from a menu there is no terminal to read it in.
        if (!options.run && !options.diagnose && HasScreen()) {
            ShowStartRefusal(argc, argv, text);
        }
        return 1;
    }
    if (options.diagnose) {
        DiagnoseOptions diagnose;
        diagnose.benchOut = options.benchOut;
        diagnose.keepSerials = options.keepSerials;
        return RunDiagnosis(linuxbackend::CreateLinuxPlatform(), diagnose, std::cout, std::cerr);
    }
    if (!options.run && !HasDisplay()) {
        std::cerr << "tarvo: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are "
                     "not set)\n";
        return 1;
    }
    platform::Install(linuxbackend::CreateLinuxPlatform());
    UseOffscreenWithoutDisplay();
    QuietOffscreenSizeNotes();
    QApplication application(argc, argv);
    SetApplicationIdentity(kDesktopEntry);
    const StopSignalWatcher stopSignals; // SIGTERM, SIGINT, SIGHUP: the window's stop
    if (!options.run) {
        return CTarvoApp().InitInstance(true);
    }
    // No plug or unplug on real disks: those steps cannot be carried out. A
    // job that does not end keeps the program until it does (the format is
    // on a real disk: the program does not end under it).
    ScriptedSession session;
    session.programName = "tarvo";
    session.steps = std::move(script.steps);
    return RunScriptedSession(std::move(session));
}
