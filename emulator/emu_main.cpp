// tarvo-usb-emu: serves the USB mass-storage devices of a bench file to QEMU
// through usbredir (docs/vm-rig.md).
//
//   tarvo-usb-emu --bench FILE --state DIR --sockets DIR [--log FILE] [--stay]
//   tarvo-usb-emu --bench FILE --sockets DIR --qemu-args
#include "emulator/emulator.h"
#include "platform/sim/bench.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int /*signal*/) {
    g_stop.store(true);
}

int Usage() {
    std::fputs("usage: tarvo-usb-emu --bench FILE --state DIR --sockets DIR [--log FILE] [--stay]\n"
               "       tarvo-usb-emu --bench FILE --sockets DIR --qemu-args\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string benchFile;
    emu::EmulatorOptions options;
    bool qemuArgs = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--bench" && hasValue) {
            benchFile = argv[++i];
        } else if (arg == "--state" && hasValue) {
            options.stateFolder = argv[++i];
        } else if (arg == "--sockets" && hasValue) {
            options.socketFolder = argv[++i];
        } else if (arg == "--log" && hasValue) {
            options.logFile = argv[++i];
        } else if (arg == "--stay") {
            options.exitWhenPeersLeave = false;
        } else if (arg == "--qemu-args") {
            qemuArgs = true;
        } else {
            return Usage();
        }
    }
    if (benchFile.empty() || options.socketFolder.empty() ||
        (!qemuArgs && options.stateFolder.empty())) {
        return Usage();
    }
    const sim::BenchLoad load = sim::LoadBenchFile(benchFile);
    if (!load.bench) {
        std::fprintf(stderr, "tarvo-usb-emu: %s\n", load.error.c_str());
        return 1;
    }
    if (qemuArgs) {
        const emu::BenchLayout layout = emu::LayoutOf(*load.bench);
        for (const std::string& skipped : layout.skipped) {
            std::fprintf(stderr, "tarvo-usb-emu: not served: %s\n", skipped.c_str());
        }
        for (const std::string& a : emu::QemuArguments(layout, options.socketFolder)) {
            std::printf("%s\n", a.c_str());
        }
        return 0;
    }
    std::string error;
    auto emulator = emu::Emulator::Create(*load.bench, options, &error);
    if (!emulator) {
        std::fprintf(stderr, "tarvo-usb-emu: %s\n", error.c_str());
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("tarvo-usb-emu: serving %zu device(s)\n", emulator->layout().devices.size());
    std::fflush(stdout);
    emulator->Run(g_stop);
    return 0;
}
