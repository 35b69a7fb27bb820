// tarvo-sim: the window on a simulated machine described by a bench file.
#include "app/run_script.h"
#include "app/sim_options.h"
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
    ParsedScript script;
    if (options.run) {
        script = ParseScript(*options.run);
        if (!script.error.empty()) {
            std::cerr << "tarvo-sim: --run: " << script.error << "\n";
            return 2;
        }
    }

    const sim::BenchLoad load = options.benchFile
                                    ? sim::LoadBenchFile(*options.benchFile)
                                    : sim::LoadBenchText(sim::DefaultBenchText(), "built-in bench");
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
    if (!options.run) {
        return CTarvoApp().InitInstance(true);
    }

    ScriptOutput output(std::cout, std::cerr);
    auto boxes = std::make_shared<ScriptBoxes>(output);
    machine->SetMessageBoxes(boxes);
    ScriptRunner runner(std::move(script.steps), boxes, output);
    runner.SetDeviceSwitch([&machine](const std::string& id, bool plug) {
        return plug ? machine->machine().Plug(id) : machine->machine().Unplug(id);
    });
    runner.SetOnJobHung(EndWithoutAHungJob);
    CTarvoApp().InitInstance(false, [&runner](CTarvoDlg& dialog) { runner.Attach(dialog); });
    runner.Conclude();
    machine->SetMessageBoxes(nullptr);
    return runner.ExitStatus();
}
