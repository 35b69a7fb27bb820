// tarvo-sim: the window on a simulated machine described by a bench file.
#include "app/command_line.h"
#include "app/run_script.h"
#include "app/scripted_session.h"
#include "app/sim_options.h"
#include "app/stop_signals_window.h"
#include "app/tarvo_app.h"
#include "app/tarvo_dlg.h"
#include "platform/sim/bench.h"
#include "platform/sim/sim_platform.h"

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace {

// After a wait step gave up on a job, the program ends once the job's worker
// reaches its next stopping point; a worker that is truly hung does not, and
// the program then ends without it after this grace time.
constexpr std::chrono::seconds kHungJobGrace{30};

void EndWithoutAHungJob() {
    std::thread([] {
        std::this_thread::sleep_for(kHungJobGrace);
        std::cerr << "tarvo-sim: the format job did not stop; ending without it" << std::endl;
        std::_Exit(1);
    }).detach();
}

} // namespace

int main(int argc, char** argv) {
    SimOptions options;
    std::string error;
    if (!ParseSimOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
        std::cerr << "tarvo-sim: " << error << "\n" << kSimUsage;
        return 2;
    }
    if (options.help) {
        std::cout << kSimUsage;
        return 0;
    }
    if (options.version) {
        std::cout << VersionText("tarvo-sim") << "\n";
        return 0;
    }
    // Without a display the window would wait, unseen, for a person who
    // cannot reach it.
    if (!options.run && !HasDisplay()) {
        std::cerr << "tarvo-sim: no display to show the window on (DISPLAY and WAYLAND_DISPLAY "
                     "are not set)\n"
                     "tarvo-sim: to run it offscreen, drive the window with --run STEPS (see "
                     "tarvo-sim --help),\n"
                     "tarvo-sim: or start it with QT_QPA_PLATFORM=offscreen to run a window "
                     "nobody sees\n";
        return 2;
    }
    ParsedScript script;
    if (options.run) {
        script = ParseScript(*options.run);
        if (!script.error.empty()) {
            std::cerr << "tarvo-sim: --run: " << script.error << "\n";
            return 2;
        }
    }

    const sim::BenchLoad load =
        options.benchFile ? sim::LoadBenchFile(*options.benchFile, sim::BenchProgram::Simulator)
                          : sim::LoadBenchText(sim::DefaultBenchText(), "built-in bench",
                                               sim::BenchProgram::Simulator);
    if (!load.bench) {
        std::cerr << "tarvo-sim: " << load.error << "\n";
        return 1;
    }
    sim::MachineOptions machineOptions;
    machineOptions.stateDir = options.stateDir;
    machineOptions.timeScale = options.timeScale;
    const auto machine = sim::SimPlatform::Create(*load.bench, machineOptions, &error);
    if (!machine) {
        std::cerr << "tarvo-sim: " << error << "\n";
        return 1;
    }
    platform::Install(machine);

    UseOffscreenWithoutDisplay();
    QuietOffscreenSizeNotes();
    QApplication application(argc, argv);
    const StopSignalWatcher stopSignals; // SIGTERM, SIGINT, SIGHUP: the window's stop
    if (!options.run) {
        return CTarvoApp().InitInstance(true, MarkAsSimulated);
    }

    ScriptedSession session;
    session.programName = "tarvo-sim";
    session.steps = std::move(script.steps);
    session.deviceSwitch = [&machine](const std::string& id, bool plug) {
        return plug ? machine->machine().Plug(id) : machine->machine().Unplug(id);
    };
    session.onJobHung = EndWithoutAHungJob;
    session.prepareDialog = MarkAsSimulated;
    return RunScriptedSession(std::move(session));
}
