// Another program that uses the format mutex: takes "VAZODOzovozArava" in the
// simulated machine of the given state folder, prints "held", and releases it
// when a line (or the end) arrives on its input. Killed instead, it shows
// that a holder that dies does not leave the mutex taken.
//
//   format_mutex_holder STATE_FOLDER

#include "format/format_runs.h"
#include "platform/sim/sim_platform.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: format_mutex_holder STATE_FOLDER\n", stderr);
        return 2;
    }
    const sim::BenchLoad load = sim::LoadBenchText(R"({"disks":[]})", "mutex holder");
    if (!load.bench) {
        std::fprintf(stderr, "%s\n", load.error.c_str());
        return 2;
    }
    sim::MachineOptions options;
    options.stateDir = argv[1];
    std::string error;
    const auto machine = sim::SimPlatform::Create(*load.bench, options, &error);
    if (!machine) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    auto mutex = machine->system().OpenNamedMutex(kFormatMutexName);
    if (!mutex) {
        mutex = machine->system().CreateNamedMutex(kFormatMutexName);
    }
    if (!mutex || !mutex->Wait()) {
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    int c = 0;
    while ((c = std::getchar()) != EOF && c != '\n') {
    }
    mutex->Release();
    return 0;
}
