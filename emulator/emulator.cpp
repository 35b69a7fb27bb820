/*
 * Builds the simulated machine with its served devices and runs them all from one poll loop.
 * Create makes the parts in the order they depend on each other: log, machine, bridge, layout,
 * then a target, a function and a socket per device. Run accepts one QEMU peer per device as a
 * RedirLink, passes it socket events and due answers, and hands lines from the control socket to
 * Command. These handlers take turns on Run's thread and share the device list without locks.
 */
#include "emulator/emulator.h"

#include "platform/sim/bench_check.h"
#include "platform/sim/bench_json.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace emu {
namespace {

// A listening unix socket at `path` (a stale socket file is replaced); -1 on
// failure. With `ownerOnly` the socket file is made 0600 whatever the
// process umask: it is created under a umask that leaves the owner alone,
// and set again after bind in case the file system ignores the umask.
int Listen(const std::filesystem::path& path, bool ownerOnly, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The terminating zero needs a byte too: with Linux's 108-byte sun_path the longest path is
    // 107 characters.
    if (text.size() >= sizeof address.sun_path) {
        *error = text + ": the path is too long for a unix socket";
        return -1;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    std::error_code ignored;
    // Only a socket is removed. A file of another kind stays, and bind then fails because the path
    // is taken.
    if (std::filesystem::is_socket(path, ignored)) {
        std::filesystem::remove(path, ignored);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = text + ": " + std::strerror(errno);
        return -1;
    }
    // 0177 masks all but the owner's read and write bits, leaving 0600. The umask belongs to the
    // whole process, so it is put back right after bind.
    const mode_t previous = ownerOnly ? ::umask(0177) : 0;
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (ownerOnly) {
        ::umask(previous);
    }
    // Stops at the first step that fails, so errno belongs to that step; the message is made
    // before close could change it.
    if (bound != 0 || (ownerOnly && ::chmod(text.c_str(), 0600) != 0) || ::listen(fd, 4) != 0) {
        *error = text + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::uint64_t> Number(const std::string& text) {
    // Nineteen digits are at most 9999999999999999999, below 2^64, so stoull cannot overflow. The
    // digit test also refuses "-1", "+5" and " 5", which stoull would accept.
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoull(text);
}

// Control lines are printable ASCII: anything else (escape sequences, other
// control characters, bytes of other encodings) is refused before it could
// reach the log or a terminal showing it.
bool Printable(const std::string& line) {
    return std::all_of(line.begin(), line.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F;
    });
}

} // namespace

Emulator::Emulator(const EmulatorOptions& options) : options_(options) {}

Emulator::~Emulator() {
    for (Device& d : devices_) {
        // The link goes first because it was built on the device's function and the log.
        d.link.reset();
        // Also runs when Create gives up halfway: a device whose Listen failed holds -1 and is
        // passed over.
        if (d.listener >= 0) {
            ::close(d.listener);
            std::error_code ignored;
            std::filesystem::remove(SocketOf(options_.socketFolder, d.desc->id), ignored);
        }
    }
    for (ControlClient& c : controlClients_) {
        ::close(c.fd);
    }
    if (controlListener_ >= 0) {
        ::close(controlListener_);
        std::error_code ignored;
        std::filesystem::remove(options_.socketFolder / "control.sock", ignored);
    }
}

std::unique_ptr<Emulator> Emulator::Create(const sim::Bench& bench, const EmulatorOptions& options,
                                           std::string* error) {
    // Owned from the start, so each early return below destroys the half-built emulator and closes
    // the sockets opened so far.
    std::unique_ptr<Emulator> e(new Emulator(options));
    e->log_ = std::make_unique<CommandLog>(options.logFile);
    if (!e->log_->ok()) {
        *error = options.logFile + ": cannot write the log: " + std::strerror(errno);
        return nullptr;
    }
    sim::MachineOptions machineOptions;
    machineOptions.stateDir = options.stateFolder;
    e->machine_ = sim::Machine::Create(bench, machineOptions, error);
    if (!e->machine_) {
        return nullptr;
    }
    e->bridge_ =
        sim::BridgeEmulator::Create(*e->machine_, sim::BridgeEmulator::Transport::UsbEmulator);
    // The layout keeps pointers into the bench it is given, so it is built from the machine's
    // bench and not from the argument.
    e->layout_ = LayoutOf(e->machine_->bench());
    for (const std::string& skipped : e->layout_.skipped) {
        e->log_->Line("-", "not served: " + skipped);
    }
    e->devices_.resize(e->layout_.devices.size());
    for (std::size_t i = 0; i < e->devices_.size(); ++i) {
        Device& d = e->devices_[i];
        d.desc = e->layout_.devices[i].desc;
        // The target comes before the function, which is constructed on top of it.
        d.target = std::make_unique<ScsiTarget>(*e->machine_, *e->bridge_, *d.desc, *e->log_);
        d.function = std::make_unique<StorageFunction>(*d.target, *d.desc, *e->log_);
        if (!options.socketFolder.empty()) {
            d.listener = Listen(SocketOf(options.socketFolder, d.desc->id), false, error);
            if (d.listener < 0) {
                return nullptr;
            }
        }
    }
    if (!options.socketFolder.empty()) {
        // Owner only, since anyone who can connect here can unplug devices and add faults.
        e->controlListener_ = Listen(options.socketFolder / "control.sock", true, error);
        if (e->controlListener_ < 0) {
            return nullptr;
        }
    }
    return e;
}

Emulator::Device* Emulator::Find(const std::string& id) {
    for (Device& d : devices_) {
        if (d.desc->id == id) {
            return &d;
        }
    }
    return nullptr;
}

// Runs one control line and returns its answer without the newline: "ok", "ok" with a number, or
// "error" with a reason. Nothing is thrown for a fault that CheckBench refuses; the exception
// becomes an error answer.
std::string Emulator::Command(const std::string& line) {
    if (!Printable(line)) {
        return "error the line holds bytes that are not printable ASCII";
    }
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "mark") {
        std::string rest;
        // The rest of the line is free text, so it is taken before an id is read. It keeps its
        // leading space: "mark step 2" is logged as "mark step 2".
        std::getline(in, rest);
        log_->Line("-", "mark" + rest);
        return "ok";
    }
    std::string id;
    in >> id;
    if (verb == "fault") {
        sim::FaultDesc fault;
        // A fault's target need not be a served device, so this branch comes before Find and
        // leaves the judging to CheckBench.
        fault.target = id;
        in >> fault.operation >> fault.kind;
        if (fault.target.empty() || fault.operation.empty() || fault.kind.empty()) {
            return "error usage: fault <target> <operation> <kind> [after=N] [count=N] [lba=N] "
                   "[blocks=N]";
        }
        std::string option;
        while (in >> option) {
            const auto eq = option.find('=');
            // "lba=5" splits into the key "lba" and the value 5. An option without "=", or with
            // nothing after it, has no value and is refused below.
            const auto value =
                eq == std::string::npos ? std::nullopt : Number(option.substr(eq + 1));
            const std::string key = eq == std::string::npos ? option : option.substr(0, eq);
            if (!value || *value > 0x7FFFFFFFFFFFull) {
                return "error " + option + ": expected key=number";
            }
            // The bound keeps the cast to int in range: 2147483647 is the largest value taken.
            if (key == "after" && *value <= 0x7FFFFFFF) {
                fault.after = static_cast<int>(*value);
            } else if (key == "count" && *value <= 0x7FFFFFFF) {
                fault.count = static_cast<int>(*value);
            } else if (key == "lba") {
                fault.lba = *value;
            } else if (key == "blocks") {
                fault.blocks = *value;
            } else {
                return "error " + option + ": unknown option (after, count, lba, blocks)";
            }
        }
        // The same checks as a fault of the bench file: a target that names
        // nothing the machine has would never fire.
        sim::Bench withFault = machine_->bench();
        // Added to a copy, so a fault that fails the check leaves the machine as it was.
        withFault.faults.push_back(fault);
        try {
            sim::CheckBench(withFault, sim::BenchProgram::AnyProgram);
        } catch (const sim::bench_json::BenchProblem& problem) {
            return "error " + problem.problem;
        }
        machine_->AddFault(fault);
        log_->Line("-", "fault added: " + line);
        return "ok";
    }
    Device* device = Find(id);
    if (device == nullptr) {
        return "error no served device has the id \"" + id + "\"";
    }
    if (verb == "unplug") {
        // The machine changes even when no peer is connected; Accept later asks IsPresent, so a
        // new link starts from the right state.
        machine_->Unplug(id);
        if (device->link) {
            device->link->Disconnect();
        }
        return "ok";
    }
    if (verb == "plug") {
        // The machine gets the device back before the link announces it, so the guest's first
        // requests find it present.
        machine_->Plug(id);
        if (device->link) {
            device->link->Connect();
        }
        return "ok";
    }
    if (verb == "commands") {
        return "ok " + std::to_string(device->target->commands());
    }
    return "error unknown command \"" + verb + "\" (unplug, plug, fault, commands, mark)";
}

int Emulator::AcceptOn(int listener) {
    // Serves the device listeners and the control listener alike. Failures outside the four below,
    // such as a connection aborted in the queue, just return -1 and the next round tries again.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
        // The connection stays queued and the listener readable: polling it
        // again at once would spin. The listeners rest for a while.
        acceptPausedUntil_ = std::chrono::steady_clock::now() + kAcceptPause;
        log_->Line("-", std::string("accept: ") + std::strerror(errno) + "; listeners rest for " +
                            std::to_string(kAcceptPause.count()) + " ms");
    }
    return fd;
}

void Emulator::Accept(Device& device) {
    const int fd = AcceptOn(device.listener);
    if (fd < 0) {
        return;
    }
    // Run polls this listener only while there is no link, so a second peer normally waits in the
    // queue until the first has left.
    if (device.link) { // one peer at a time
        ::close(fd);
        return;
    }
    log_->Line(device.desc->id, "peer connected");
    device.link = std::make_unique<RedirLink>(fd, *device.function, device.desc->id,
                                              machine_->IsPresent(device.desc->id), *log_);
    // Stays true after the peer leaves; Run needs it to tell "everyone has left" from "nobody has
    // come yet".
    device.everConnected = true;
}

void Emulator::ServeControl(ControlClient& client, bool* closed) {
    char buffer[512];
    // One read per round, and it must not block, because every device waits on this same thread.
    const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        *closed = true;
        return;
    }
    if (n < 0) {
        return;
    }
    client.pending.append(buffer, static_cast<std::size_t>(n));
    // A read may end anywhere in a line. After "unplug a\nplu" the first command runs and "plu"
    // stays in pending for the next read.
    for (auto end = client.pending.find('\n'); end != std::string::npos;
         end = client.pending.find('\n')) {
        std::string line = client.pending.substr(0, end);
        client.pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        const std::string answer = Command(line) + "\n";
        // MSG_NOSIGNAL turns a client that has gone into an error return, which closes it, rather
        // than a SIGPIPE.
        if (::send(client.fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
            *closed = true;
            return;
        }
    }
    // Tested after the complete lines are taken out, so the limit applies to the unfinished tail
    // only.
    if (client.pending.size() > 4096) { // no line that long is a command
        *closed = true;
    }
}

void Emulator::Run(const std::atomic<bool>& stop) {
    // A signal that arrives between this test and poll does not interrupt the wait, but the
    // timeout is at most 200 ms, or kAcceptPause while the listeners rest, so the flag is soon
    // read again.
    while (!stop.load()) {
        const auto now = std::chrono::steady_clock::now();
        const bool listen = now >= acceptPausedUntil_;
        // What falls due: slow answers, devices back from a disconnect.
        auto wake = now + std::chrono::milliseconds(listen ? 200 : kAcceptPause.count());
        for (Device& d : devices_) {
            if (const auto back = d.target->replugAt(); back && *back <= now) {
                // Cleared before plugging, or the next round would find the same time due and plug
                // the device again.
                d.target->ClearReplug();
                log_->Line(d.desc->id, "back on the bus");
                machine_->Plug(d.desc->id);
                if (d.link) {
                    d.link->Connect();
                }
            } else if (back) {
                wake = std::min(wake, *back);
            }
            if (d.link) {
                // Sends first, so that nextDue and wantsWrite below describe the link as it is
                // after the sending.
                d.link->SendDue(now);
                if (const auto due = d.link->nextDue()) {
                    wake = std::min(wake, *due);
                }
            }
        }
        std::vector<pollfd> fds;
        // Runs parallel to fds: entry k says whose descriptor fds[k] is, so each push to one needs
        // a push to the other.
        std::vector<std::pair<int, std::size_t>> who; // kind (0 listener, 1 link, 2 control
                                                      // listener, 3 control client), index
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            Device& d = devices_[i];
            if (d.link) {
                // POLLOUT is asked for only when there is something to write; an idle socket is
                // nearly always writable and would make poll return at once.
                fds.push_back({d.link->socket(),
                               static_cast<short>(POLLIN | (d.link->wantsWrite() ? POLLOUT : 0)),
                               0});
                who.emplace_back(1, i);
            } else if (d.listener >= 0 && listen) {
                fds.push_back({d.listener, POLLIN, 0});
                who.emplace_back(0, i);
            }
        }
        if (controlListener_ >= 0 && listen) {
            fds.push_back({controlListener_, POLLIN, 0});
            who.emplace_back(2, 0);
        }
        for (std::size_t i = 0; i < controlClients_.size(); ++i) {
            fds.push_back({controlClients_[i].fd, POLLIN, 0});
            who.emplace_back(3, i);
        }
        // Rounded up: with 0.3 ms left, 0 would make the loop spin until the time comes, while 1
        // sleeps past it.
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(wake - std::chrono::steady_clock::now());
        // A wake time already past gives 0, because poll takes a negative timeout as "wait for
        // ever".
        const int ready = ::poll(fds.data(), fds.size(),
                                 static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
        if (ready < 0 && errno != EINTR) {
            log_->Line("-", std::string("poll: ") + std::strerror(errno));
            return;
        }
        std::vector<std::size_t> closedClients;
        // After a timeout or an interrupted poll there are no events to read, so the whole pass is
        // skipped.
        for (std::size_t k = 0; ready > 0 && k < fds.size(); ++k) {
            if (fds[k].revents == 0) {
                continue;
            }
            const auto [kind, index] = who[k];
            if (kind == 0) {
                Accept(devices_[index]);
            } else if (kind == 1) {
                Device& d = devices_[index];
                bool alive = true;
                // Hang-ups and errors go to OnReadable as well, since reading is how a closed peer
                // shows itself.
                if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    alive = d.link->OnReadable();
                }
                if (alive && (fds[k].revents & POLLOUT) != 0) {
                    alive = d.link->OnWritable();
                }
                if (!alive) {
                    log_->Line(d.desc->id, "peer left");
                    // Dropping the link puts the device's listener back in the next round's poll
                    // set, so QEMU can connect again.
                    d.link.reset();
                }
            } else if (kind == 2) {
                const int fd = AcceptOn(controlListener_);
                if (fd >= 0) {
                    // Clients are named by index and new ones go at the end, so growing the vector
                    // here leaves the entries of who valid.
                    controlClients_.push_back({fd, {}});
                }
            } else {
                bool closed = false;
                ServeControl(controlClients_[index], &closed);
                if (closed) {
                    // Only noted here: erasing client 0 at once would shift client 1 into its
                    // place while who still names it 1.
                    closedClients.push_back(index);
                }
            }
        }
        // Indices were collected in rising order; going from the last to the first keeps the
        // smaller ones correct. For 0 and 2, client 2 goes first.
        for (auto it = closedClients.rbegin(); it != closedClients.rend(); ++it) {
            ::close(controlClients_[*it].fd);
            controlClients_.erase(controlClients_.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        if (options_.exitWhenPeersLeave) {
            bool any = false;
            bool left = true;
            for (const Device& d : devices_) {
                any = any || d.everConnected;
                left = left && !d.link;
            }
            // Devices that never had a peer do not hold the loop open: with three devices and one
            // ever connected, that one's leaving ends the run.
            if (any && left) {
                log_->Line("-", "every peer has left");
                return;
            }
        }
    }
}

} // namespace emu
