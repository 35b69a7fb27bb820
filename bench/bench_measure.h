#pragma once
// What tarvo-bench measures with: wall time of another program, peak memory,
// allocated file sizes, medians, a temporary folder, and a sampler of a
// progress value.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo_bench {

// Allocated size of a file in KiB (0 when it cannot be read).
std::uint64_t AllocatedKib(const std::filesystem::path& file);
// Peak resident memory of this process in KiB.
std::uint64_t PeakRssKib();
double Median(std::vector<double> values);
// The first of the paths that is an executable file; "" when none is.
std::string FindTool(std::initializer_list<const char*> candidates);

struct ToolRun {
    bool ok = false; // started and exited with 0
    double seconds = 0;
    std::uint64_t peakRssKib = 0; // the tool's own VmHWM, sampled every 2 ms
};

// Runs args[0] with the arguments args[1…] (an argument vector, never a
// shell), standard input and output on /dev/null, LC_ALL=C, and times it.
// Its standard error goes to `errorFile` (created or emptied) when given,
// else to /dev/null.
ToolRun RunTool(std::vector<std::string> args, const std::filesystem::path& errorFile = {});

// A temporary folder under $TMPDIR (default /tmp), removed with its contents.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Keeps each new value of a progress value in order: looked at on every
// device operation of the run (Look, from the run's thread) and, when
// `period` is not zero, by a thread of its own that looks once per period
// (for values set between operations). The thread sleeps between looks, so
// it takes next to no CPU from the run.
class ProgressSampler {
public:
    ProgressSampler(const std::atomic<int>& value, std::chrono::microseconds period);
    ~ProgressSampler();
    ProgressSampler(const ProgressSampler&) = delete;
    ProgressSampler& operator=(const ProgressSampler&) = delete;
    std::vector<int> Stop();
    void Look();

private:
    const std::atomic<int>& value_;
    std::mutex stopMutex_;
    std::condition_variable stopped_;
    bool stop_ = false; // guarded by stopMutex_
    std::mutex mutex_;
    std::vector<int> seen_;
    std::thread thread_;
};

// "8 12 93" from the values.
std::string ProgressText(const std::vector<int>& values);

} // namespace tarvo_bench
