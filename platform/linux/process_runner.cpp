#include "platform/linux/process_runner.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace linuxbackend {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    void Reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The child between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(pid_t parent, const char* path, char* const* args, char* const* env,
                            int input, int output, int errors, int passed) {
    // Killed with the thread that started it, so never left behind.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
        ::_exit(127);
    }
    // A process group of its own: Ctrl-C in a terminal (SIGINT to the
    // foreground group) reaches the program, which stops the tool in order
    // (SIGTERM, then SIGKILL, and clears what it had written), never the
    // tool alone behind the program's back.
    if (::setpgid(0, 0) != 0) {
        ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) {
        ::sigaction(signal, &standard, nullptr);
    }
    if (passed >= 0) {
        if (passed == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else if (::dup2(passed, 3) < 0) {
            ::_exit(127);
        }
    }
    if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(errors, 2) < 0) {
        ::_exit(127);
    }
    ::execve(path, args, env);
    ::_exit(127);
}

} // namespace

std::optional<std::string> FindTool(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (IsExecutableFile(path)) {
            return path;
        }
    }
    return std::nullopt;
}

ToolRun RunTool(const std::vector<std::string>& argv, const ToolOptions& options) {
    ToolRun run;
    if (argv.empty()) {
        run.error = EINVAL;
        return run;
    }
    std::optional<std::string> path;
    if (!argv[0].empty() && argv[0].front() == '/') {
        if (IsExecutableFile(argv[0])) {
            path = argv[0];
        }
    } else {
        path = FindTool(argv[0]);
    }
    if (!path) {
        run.error = ENOENT;
        return run;
    }

    // Everything the child needs is made before the fork.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> env;
    for (std::string& entry : environment) {
        env.push_back(entry.data());
    }
    env.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        run.error = errno;
        return run;
    }
    Descriptor readEnd(pipeFds[0]);
    Descriptor writeEnd(pipeFds[1]);
    Descriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null.Get() < 0) {
        run.error = errno;
        return run;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        run.error = errno;
        return run;
    }
    if (child == 0) {
        ExecChild(parent, path->c_str(), args.data(), env.data(), null.Get(), writeEnd.Get(),
                  options.discardErrors ? null.Get() : writeEnd.Get(), options.passDescriptor);
    }
    writeEnd.Reset(); // only the child writes now
    run.started = true;

    Clock::time_point stopAt{};
    bool killed = false;
    bool outputEnded = false;
    int status = 0;
    bool reaped = false;
    char buffer[4096];
    for (;;) {
        if (!run.stopped && options.keepGoing && !options.keepGoing()) {
            ::kill(child, SIGTERM);
            run.stopped = true;
            stopAt = Clock::now();
        }
        if (run.stopped && !killed && Clock::now() - stopAt >= options.killAfter) {
            ::kill(child, SIGKILL);
            killed = true;
        }
        if (outputEnded || run.stopped) {
            // A stopped tool is done when it has ended, whoever still holds
            // its output open.
            const pid_t done = ::waitpid(child, &status, WNOHANG);
            if (done == child) {
                reaped = true;
                break;
            }
            if (done < 0 && errno != EINTR) {
                run.error = errno; // no status to be had: not a success
                break;
            }
            if (outputEnded) {
                ::poll(nullptr, 0, static_cast<int>(options.pollInterval.count()));
                continue;
            }
        }
        pollfd poller{readEnd.Get(), POLLIN, 0};
        const int ready = ::poll(&poller, 1, static_cast<int>(options.pollInterval.count()));
        if (ready <= 0) {
            continue; // time to ask keepGoing again (or EINTR)
        }
        const ssize_t got = ::read(readEnd.Get(), buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            outputEnded = true;
            continue;
        }
        if (options.onOutput) {
            options.onOutput(std::string_view(buffer, static_cast<std::size_t>(got)));
        }
    }
    run.exitCode = reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

ToolRun RunTool(const std::vector<std::string>& argv,
                const std::function<void(std::string_view)>& onOutput,
                const std::function<bool()>& keepGoing) {
    ToolOptions options;
    options.onOutput = onOutput;
    options.keepGoing = keepGoing;
    return RunTool(argv, options);
}

} // namespace linuxbackend
