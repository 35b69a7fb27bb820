/*
 * Builds a lock from two layers: a per-path gate that threads of this process queue on, and a file
 * lock that shuts out other processes. OpenFileMutex turns the name into a path, has the folder
 * checked, opens the file and pairs its descriptor with the gate for that path. Wait takes the
 * gate first and the file lock second, and Release gives them back in reverse.
 */
#include "platform/sim/named_mutex.h"

#include "platform/linux/lock_file.h"
#include "platform/platform.h"
#include "platform/process_locks.h"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace sim {
namespace {

// One gate per lock file in this process: held between Wait and Release.
struct Gate {
    std::mutex mutex;
    std::condition_variable freed;
    bool held = false;
};

// The registry holds weak pointers, so a gate lives only while someone uses it, and an expired
// entry is replaced at the next open. Lookup and creation share one lock, or two threads opening
// the same path could each get their own gate.
std::shared_ptr<Gate> GateFor(const std::string& path) {
    static std::mutex registryMutex;
    static std::map<std::string, std::weak_ptr<Gate>> registry;
    std::lock_guard lock(registryMutex);
    auto gate = registry[path].lock();
    if (!gate) {
        gate = std::make_shared<Gate>();
        registry[path] = gate;
    }
    return gate;
}

// Names become file names: anything but letters, digits, '-' and '_'
// turns into '_' (a name like "Global\x" cannot leave the folder).
std::string FileNameOf(std::string_view name) {
    std::string out;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
        // Different names can land on one file and so on one mutex: "a b" and "a.b" both give
        // "a_b.lock".
        out += plain ? c : '_';
    }
    return out + ".lock";
}

class FileMutex final : public platform::NamedMutex {
public:
    FileMutex(int fd, std::shared_ptr<Gate> gate) : fd_(fd), gate_(std::move(gate)) {}
    ~FileMutex() override {
        // Closing the descriptor does not open the gate, so a mutex still owned is released first,
        // or other threads here would keep waiting.
        if (owned_) {
            Release();
        }
        ::close(fd_);
    }

    bool Wait() override {
        {
            std::unique_lock lock(gate_->mutex);
            gate_->freed.wait(lock, [this] { return !gate_->held; });
            gate_->held = true;
        }
        // A signal can interrupt flock, so EINTR tries again. After another error the gate must
        // open, or this process's other waiters would stay blocked.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                platform::SetLastError(static_cast<std::uint32_t>(errno));
                OpenGate();
                return false;
            }
        }
        owned_ = true;
        return true;
    }

    void Release() override {
        if (!owned_) {
            return;
        }
        owned_ = false;
        ::flock(fd_, LOCK_UN);
        // The file lock goes first, so the next thread through the gate does not find it still
        // held by this descriptor.
        OpenGate();
    }

private:
    void OpenGate() {
        {
            std::lock_guard lock(gate_->mutex);
            gate_->held = false;
        }
        gate_->freed.notify_one();
    }

    int fd_;
    std::shared_ptr<Gate> gate_;
    bool owned_ = false;
};

} // namespace

std::unique_ptr<platform::NamedMutex> OpenFileMutex(const std::filesystem::path& folder,
                                                    std::string_view name, bool mustExist) {
    if (name.empty()) {
        platform::SetLastError(EINVAL);
        return nullptr;
    }
    const std::filesystem::path path = folder / FileNameOf(name);
    // The folder is made when missing (0700); a link, or anything but a
    // folder of this user that no one else may enter, is not used.
    if (const auto why = linuxbackend::PrepareLockFolder(folder.string())) {
        SetNamedMutexRefusal(path.string() + " cannot be used: " + *why);
        platform::SetLastError(EPERM);
        return nullptr;
    }
    int error = 0;
    std::string why;
    const int fd = linuxbackend::OpenLockFile(path.string(), !mustExist, &error, &why);
    if (fd < 0) {
        SetNamedMutexRefusal(path.string() + " " + why);
        platform::SetLastError(static_cast<std::uint32_t>(error));
        return nullptr;
    }
    return std::make_unique<FileMutex>(fd, GateFor(path.string()));
}

} // namespace sim
