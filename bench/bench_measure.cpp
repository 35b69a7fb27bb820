/*
 * Gathers the figures a benchmark run is judged by: sizes and memory read from the kernel, a timed
 * child process, a scratch folder and the history of a changing number. A query that fails gives 0
 * or an empty result, not an error, so callers have to read those as unknown. RunTool starts a
 * child, polls it until it ends and samples its memory between polls. ProgressSampler is fed from
 * its own thread and by callers of Look, both adding to one list under one mutex; Stop joins the
 * thread before it copies the list.
 */
#include "bench/bench_measure.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvo_bench {

namespace fs = std::filesystem;

std::uint64_t AllocatedKib(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return 0;
    }
    // st_blocks counts units of 512 bytes whatever the block size of the file system, and holes in
    // a sparse file take none: 2048 blocks give 1024 KiB.
    return static_cast<std::uint64_t>(st.st_blocks) * 512 / 1024;
}

std::uint64_t PeakRssKib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB already, so nothing is converted.
    return static_cast<std::uint64_t>(usage.ru_maxrss);
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    // With 5 values mid is 2 and holds the median; with 4 values mid is also 2, and the values at
    // 1 and 2 are averaged.
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string FindTool(std::initializer_list<const char*> candidates) {
    for (const char* path : candidates) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

namespace {

// VmHWM of a running process in KiB; 0 when it cannot be read.
std::uint64_t ProcessHighWaterKib(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return 0;
    }
    std::uint64_t kib = 0;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long long value = 0;
        if (std::sscanf(line, "VmHWM: %llu kB", &value) == 1) {
            kib = value;
            break;
        }
    }
    std::fclose(file);
    return kib;
}

} // namespace

ToolRun RunTool(std::vector<std::string> args, const fs::path& errorFile) {
    ToolRun run;
    if (args.empty() || args[0].empty()) {
        return run;
    }
    // The pointers lead into the strings of args, this function's own copy, which must stay
    // unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string errorPath = errorFile.empty() ? "/dev/null" : errorFile.string();
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; the run
    // then ends with ok false.
    posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    std::string localeVar = "LC_ALL=C";
    char* env[] = {localeVar.data(), nullptr};

    const auto begin = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return run;
    }
    // The tool's peak memory is read from its own VmHWM while it runs: the
    // ru_maxrss that wait4 reports would include this process's memory,
    // which the child shares until its exec.
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            return run;
        }
        // A child that has exited but is not yet reaped has no VmHWM line and reads as 0, so max
        // keeps the earlier samples.
        run.peakRssKib = std::max(run.peakRssKib, ProcessHighWaterKib(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto end = std::chrono::steady_clock::now();
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.seconds = std::chrono::duration<double>(end - begin).count();
    return run;
}

TempFolder::TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarvo-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X's in pattern. On failure path_ stays empty, and
    // the destructor removes nothing.
    if (char* made = ::mkdtemp(pattern.data())) {
        path_ = made;
    }
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) {
        fs::remove_all(path_, ignored);
    }
}

ProgressSampler::ProgressSampler(const std::atomic<int>& value, std::chrono::microseconds period)
    : value_(value) {
    // Storing the starting value first keeps seen_ from being empty, which Look needs for back().
    seen_.push_back(value_.load());
    if (period.count() <= 0) {
        return;
    }
    thread_ = std::thread([this, period] {
        std::unique_lock lock(stopMutex_);
        // The wait lets go of stopMutex_ while it sleeps. A timeout yields false and leads to one
        // Look; setting stop_ ends the loop without waiting out the period.
        while (!stopped_.wait_for(lock, period, [this] { return stop_; })) {
            Look();
        }
    });
}

ProgressSampler::~ProgressSampler() {
    Stop();
}

// Takes a last look after the join, so the final value is kept even if it was set between two
// looks. A second call skips the join, which lets the destructor call it again.
std::vector<int> ProgressSampler::Stop() {
    {
        std::lock_guard lock(stopMutex_);
        stop_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    Look();
    std::lock_guard lock(mutex_);
    return seen_;
}

void ProgressSampler::Look() {
    std::lock_guard lock(mutex_);
    // Read under the lock, so that two threads looking at once append in the order in which they
    // read.
    const int now = value_.load();
    if (now != seen_.back()) {
        seen_.push_back(now);
    }
}

std::string ProgressText(const std::vector<int>& values) {
    std::string text;
    for (const int v : values) {
        text += (text.empty() ? "" : " ") + std::to_string(v);
    }
    return text;
}

} // namespace tarvo_bench
