/*
 * Starts a program with posix_spawnp, collects its standard output through a pipe, then reaps it
 * and records its exit code. The argument and environment arrays hold bare pointers into strings,
 * so those strings stay alive until the spawn returns. Reading runs to end of file before the
 * wait, since a child blocked on a full pipe would never exit.
 */
#include "platform/sim/run_tool.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sim {

ToolRun RunTool(const std::vector<std::string>& argv,
                const std::vector<std::string>& extraEnvironment) {
    ToolRun run;
    if (argv.empty()) {
        return run;
    }
    int pipeFds[2];
    // Close-on-exec shuts both original pipe ends in the child; the copy that dup2 makes on
    // descriptor 1 stays open across exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return run;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        envStrings.emplace_back(*e);
    }
    envStrings.insert(envStrings.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> env;
    for (std::string& e : envStrings) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        return run;
    }
    run.started = true;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        // Past 1 MiB the output is dropped but still read, so the tool can finish writing.
        if (run.output.size() < (1u << 20)) {
            run.output.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return run;
        }
    }
    // A tool ended by a signal leaves exitCode at -1.
    if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    }
    return run;
}

} // namespace sim
