#pragma once
// The emulator: the bench's machine (disks on sparse images, bridges, drives,
// faults), one listening socket per served device for QEMU's usb-redir, and
// a control socket taking one command a line:
//   unplug <id> | plug <id>        the device leaves or comes back
//   fault <target> <operation> <kind> [after=N] [count=N] [lba=N] [blocks=N]
//   commands <id>                  how many SCSI commands the device received
//   mark <text>                    a line in the log
// Each is answered with one line, "ok …" or "error …". QEMU's virtio-serial
// port connects there, so a program in the guest can plug and unplug. A line
// with bytes other than printable ASCII, and a fault whose target names
// nothing the bench has, are refused. The control socket is the owner's
// alone (0600).

#include "emulator/bench_layout.h"
#include "emulator/command_log.h"
#include "emulator/redir_link.h"
#include "emulator/scsi_target.h"
#include "emulator/storage_function.h"
#include "platform/sim/bridge.h"
#include "platform/sim/machine.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace emu {

struct EmulatorOptions {
    std::filesystem::path socketFolder;
    std::filesystem::path stateFolder;
    std::string logFile;            // empty: standard error
    bool exitWhenPeersLeave = true; // stop once every device's QEMU side has gone
};

class Emulator {
public:
    // nullptr and a reason on failure (bench machine, sockets).
    static std::unique_ptr<Emulator> Create(const sim::Bench& bench, const EmulatorOptions& options,
                                            std::string* error);
    ~Emulator();

    // Serves until `stop` turns true or (when asked) every peer has left.
    void Run(const std::atomic<bool>& stop);
    // One control command, answered with one line (also for tests).
    std::string Command(const std::string& line);

    const BenchLayout& layout() const { return layout_; }

    // How long the listeners rest when accepting failed for want of
    // descriptors or memory.
    static constexpr std::chrono::milliseconds kAcceptPause{100};

private:
    struct Device {
        const sim::UsbDeviceDesc* desc = nullptr;
        std::unique_ptr<ScsiTarget> target;
        std::unique_ptr<StorageFunction> function;
        int listener = -1;
        std::unique_ptr<RedirLink> link;
        bool everConnected = false;
    };
    struct ControlClient {
        int fd = -1;
        std::string pending;
    };

    explicit Emulator(const EmulatorOptions& options);
    Device* Find(const std::string& id);
    // accept4 on a listener; at the descriptor limit the listeners rest.
    int AcceptOn(int listener);
    void Accept(Device& device);
    void ServeControl(ControlClient& client, bool* closed);

    EmulatorOptions options_;
    std::unique_ptr<CommandLog> log_;
    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<sim::BridgeEmulator> bridge_;
    BenchLayout layout_;
    std::vector<Device> devices_;
    int controlListener_ = -1;
    std::chrono::steady_clock::time_point acceptPausedUntil_{};
    std::vector<ControlClient> controlClients_;
};

} // namespace emu
