// tarvo-sim: the window on a simulated machine described by a bench file.
#include "app/command_line.h"
#include "app/run_script.h"
#include "app/scripted_session.h"
#include "app/sim_options.h"
#include "app/stop_signals_window.h"
#include "app/tarvo_app.h"
#include "app/tarvo_dlg.h"
#include "cli/cli_main.h"
#include "cli/cli_options.h"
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

// Starts the grace time and returns at once. The thread is detached, so a program that ends
// normally within the 30 seconds takes it along and the message never appears. Otherwise
// std::_Exit ends the process with status 1 without running destructors or exit handlers, so none
// of them can block on the worker that hangs.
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
    // A subcommand after the program's own options runs the command line on
    // the simulated machine.
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // The index cuts the arguments in two: the program's own options before it, the subcommand
    // with its arguments from it on. An index equal to the size leaves the second part empty,
    // which further down means that the window is wanted. The listed options are the ones followed
    // by a value.
    const std::size_t subcommand =
        cli::SubcommandIndex(arguments, {"--bench", "--state", "--time-scale", "--run"});
    // Copied before the resize below drops these elements from the vector.
    const std::vector<std::string> subcommandArguments(
        arguments.begin() + static_cast<std::ptrdiff_t>(subcommand), arguments.end());
    arguments.resize(subcommand);
    // Sees only the part in front of the subcommand. Mistakes in the arguments end with status 2
    // here and below; a bench or machine that cannot be set up for the window ends with 1.
    if (!ParseSimOptions(arguments, &options, &error)) {
        std::cerr << "tarvo-sim: " << error << "\n" << kSimUsage;
        return 2;
    }
    if (options.help) {
        std::cout << kSimUsage
                  << cli::SubcommandUsage(
                         "tarvo-sim [--bench FILE] [--state DIR] [--time-scale F]");
        return 0;
    }
    if (options.version) {
        std::cout << VersionText("tarvo-sim") << "\n";
        return 0;
    }
    if (!subcommandArguments.empty()) {
        if (options.run) {
            std::cerr << "tarvo-sim: --run drives the window; it does not go with "
                      << subcommandArguments[0] << "\n";
            return 2;
        }
        cli::Program program;
        program.name = "tarvo-sim";
        program.usage = "tarvo-sim [--bench FILE] [--state DIR] [--time-scale F]";
        // The bench is loaded and the machine built only when this is called; nullptr means the
        // reason has already been printed. The reference to options stays valid because
        // RunSubcommand returns before main does.
        program.makePlatform = [&options]() -> std::shared_ptr<platform::Platform> {
            std::string why;
            const sim::BenchLoad bench =
                options.benchFile ? sim::LoadBenchFile(*options.benchFile)
                                  : sim::LoadBenchText(sim::DefaultBenchText(), "built-in bench");
            if (!bench.bench) {
                std::cerr << "tarvo-sim: " << bench.error << "\n";
                return nullptr;
            }
            sim::MachineOptions machineOptions;
            machineOptions.stateDir = options.stateDir;
            machineOptions.timeScale = options.timeScale;
            auto machine = sim::SimPlatform::Create(*bench.bench, machineOptions, &why);
            if (!machine) {
                std::cerr << "tarvo-sim: " << why << "\n";
                return nullptr;
            }
            // The machine is installed as well as returned, so code that goes through
            // platform::Current() works on the same simulated disks as the caller.
            platform::Install(machine);
            return machine;
        };
        return cli::RunSubcommand(program, subcommandArguments);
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
    // The steps are parsed before a bench is loaded or a machine created, so a mistake in them
    // ends the program before either happens.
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
    // Has to come before the window: the dialog reaches storage and message boxes through
    // platform::Current().
    platform::Install(machine);

    // Qt picks its platform plugin while QApplication is constructed, so a choice of the offscreen
    // one has to be made before that.
    UseOffscreenWithoutDisplay();
    QuietOffscreenSizeNotes();
    QApplication application(argc, argv);
    // Declared after application and therefore destroyed before it.
    const StopSignalWatcher stopSignals; // SIGTERM, SIGINT, SIGHUP: the window's stop
    // Without --run a display is known to exist here, since the check above has returned
    // otherwise. Both ways of running the window are given MarkAsSimulated.
    if (!options.run) {
        return CTarvoApp().InitInstance(true, MarkAsSimulated);
    }

    ScriptedSession session;
    session.programName = "tarvo-sim";
    session.steps = std::move(script.steps);
    // Carries out the plug and unplug steps on the simulated machine: true calls Plug, false
    // Unplug, and the result goes back to the session. The captured machine lives until main
    // returns, after the session has ended.
    session.deviceSwitch = [&machine](const std::string& id, bool plug) {
        return plug ? machine->machine().Plug(id) : machine->machine().Unplug(id);
    };
    // Only a scripted run gets this time limit; a window started without --run has no such hook.
    session.onJobHung = EndWithoutAHungJob;
    session.prepareDialog = MarkAsSimulated;
    return RunScriptedSession(std::move(session));
}
