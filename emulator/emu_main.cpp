// tarvo-usb-emu: serves the USB mass-storage devices of a bench file to QEMU
// through usbredir (docs/vm-rig.md).
//
//   tarvo-usb-emu --bench FILE --state DIR --sockets DIR [--log FILE] [--stay]
//   tarvo-usb-emu --bench FILE --sockets DIR --qemu-args
//   tarvo-usb-emu --bench FILE --kernel-args
//   tarvo-usb-emu --help | --version
#include "emulator/emulator.h"
#include "platform/sim/bench.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Set by the signal handler and read by Emulator::Run once per round; the handler does nothing
// else, since little more is allowed in one.
std::atomic<bool> g_stop{false};

void OnSignal(int /*signal*/) {
    g_stop.store(true);
}

constexpr const char* kUsage =
    "usage: tarvo-usb-emu --bench FILE --state DIR --sockets DIR [--log FILE] [--stay]\n"
    "       tarvo-usb-emu --bench FILE --sockets DIR --qemu-args\n"
    "       tarvo-usb-emu --bench FILE --kernel-args\n"
    "       tarvo-usb-emu --help | --version\n";

// A mistake in the command line: what was wrong, the usage, status 2.
int Mistake(const std::string& what) {
    std::fprintf(stderr, "tarvo-usb-emu: %s\n%s", what.c_str(), kUsage);
    // Status 2 marks a wrong command line; a bench that does not load or an emulator that cannot
    // start gives 1.
    return 2;
}

int Help() {
    std::fputs("tarvo-usb-emu serves the USB disks of a bench file to QEMU's usb-redir devices,\n"
               "one socket per device (docs/vm-rig.md, tarvo-usb-emu(1)).\n\n",
               stdout);
    std::fputs(kUsage, stdout);
    std::fputs("\n"
               "  --bench FILE    the bench file whose USB devices are served\n"
               "  --state DIR     where the disk images live\n"
               "  --sockets DIR   where the sockets are made (DIR/ID.sock, DIR/control.sock)\n"
               "  --log FILE      the log of SCSI commands (default: standard error)\n"
               "  --stay          keep serving after every device's QEMU side has gone\n"
               "  --qemu-args     print the QEMU arguments for the served devices and exit\n"
               "  --kernel-args   print the guest kernel arguments the bench asks for and exit\n"
               "  -h, --help      show this text and exit\n"
               "  -v, --version   show the version and exit\n",
               stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string benchFile;
    emu::EmulatorOptions options;
    bool qemuArgs = false;
    bool kernelArgs = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool takesValue =
            arg == "--bench" || arg == "--state" || arg == "--sockets" || arg == "--log";
        // Checked once here, so that each argv[++i] below has an element to read. The value is
        // taken as it stands, even when it begins with a dash: "--bench --log" names a bench file
        // "--log".
        if (takesValue && i + 1 >= argc) {
            return Mistake("option " + arg + " needs a value");
        }
        // Help and version act as soon as they are met: later arguments are not looked at, but a
        // mistake before them is reported first.
        if (arg == "--help" || arg == "-h") {
            return Help();
        } else if (arg == "--version" || arg == "-v") {
            std::puts("tarvo-usb-emu " TARVO_VERSION);
            return 0;
        } else if (arg == "--bench") {
            benchFile = argv[++i];
        } else if (arg == "--state") {
            options.stateFolder = argv[++i];
        } else if (arg == "--sockets") {
            options.socketFolder = argv[++i];
        } else if (arg == "--log") {
            options.logFile = argv[++i];
        } else if (arg == "--stay") {
            options.exitWhenPeersLeave = false;
        } else if (arg == "--qemu-args") {
            qemuArgs = true;
        } else if (arg == "--kernel-args") {
            kernelArgs = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return Mistake("unknown option '" + arg + "'");
        } else {
            return Mistake("unexpected argument '" + arg + "'");
        }
    }
    if (benchFile.empty()) {
        return Mistake("--bench is needed");
    }
    // Handled before the folder checks because it needs the bench file alone. It also wins when
    // --qemu-args is given too. An empty result prints nothing and still ends with status 0.
    if (kernelArgs) {
        const sim::BenchLoad load = sim::LoadBenchFile(benchFile);
        if (!load.bench) {
            std::fprintf(stderr, "tarvo-usb-emu: %s\n", load.error.c_str());
            return 1;
        }
        for (const std::string& a : emu::GuestKernelArguments(emu::LayoutOf(*load.bench))) {
            std::printf("%s\n", a.c_str());
        }
        return 0;
    }
    if (options.socketFolder.empty()) {
        return Mistake("--sockets is needed");
    }
    // Printing QEMU arguments touches no disk image, so only serving needs the state folder.
    if (!qemuArgs && options.stateFolder.empty()) {
        return Mistake("--state is needed (or --qemu-args)");
    }
    const sim::BenchLoad load = sim::LoadBenchFile(benchFile);
    if (!load.bench) {
        std::fprintf(stderr, "tarvo-usb-emu: %s\n", load.error.c_str());
        return 1;
    }
    if (qemuArgs) {
        // The layout is worked out from the bench alone; no Emulator is created, so no socket or
        // log is opened in this mode.
        const emu::BenchLayout layout = emu::LayoutOf(*load.bench);
        for (const std::string& skipped : layout.skipped) {
            // Goes to standard error so that standard output holds arguments only, one per line,
            // for a script to read.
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
    // Installed after Create, so a signal during start-up still ends the process in the default
    // way. From here on a signal only sets the flag and interrupts poll, and Run returns normally,
    // which lets the emulator's destructor remove its sockets.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Writing to a socket whose peer has gone then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Create has already made the sockets listen, so a script that waits for this line can start
    // QEMU next. The flush matters when standard output is a pipe, where the line would otherwise
    // stay in the buffer.
    std::printf("tarvo-usb-emu: serving %zu device(s)\n", emulator->layout().devices.size());
    std::fflush(stdout);
    emulator->Run(g_stop);
    return 0;
}
