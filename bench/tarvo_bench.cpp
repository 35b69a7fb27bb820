// tarvo-bench: formats one volume through the same format runs the window
// uses and prints what it cost.
//
//   tarvo-bench format --sectors T --start P --sector-bytes B --fs FAT32|NTFS
//                      [--full] [--image PATH] [--compare] [--runs N]
//
// The volume is the partition of T sectors at sector P of a one-disk bench
// (a fresh sparse image of P + T sectors in a temporary state folder, or at
// PATH, which is then kept; an existing regular file there is replaced).
// Prints, one per line:
//   outcome: success|failure     the run's own verdict
//   result: N                    the run's return value
//   progress: A B …              the distinct progress values seen, in order
//   seconds: S                   wall time of the format run
//   peak-rss-kib: K              peak resident memory of this process
//   image-allocated-kib: A       allocated size of the disk image afterwards
//   commands: N                  device commands sent (SCSI requests and
//                                volume verifications)
//   box: TEXT                    each message box the run showed
// With --compare, mkfs.fat (FAT32) or mkntfs (NTFS) also formats a fresh
// sparse image of the volume's size, alternating with our runs, N times
// (--runs, default 5); the figures are then medians (peak memory: largest):
//   peer-seconds: S, peer-peak-rss-kib: K, peer-image-allocated-kib: A,
//   ratio: R                     our seconds / the peer's seconds
//
// The target of a run is prepared by one function (PrepareSimTarget); a mode
// that formats a real device through the Linux backend fits beside it as
// another function producing the same FormatTarget.

#include "bench/counting_platform.h"
#include "format/fat32_geometry.h"
#include "format/format_runs.h"
#include "platform/platform.h"
#include "platform/sim/bench.h"
#include "platform/sim/sim_platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char kLetter = 'E';
constexpr std::uint64_t kMaxMbrValue = 0xFFFFFFFFull;

struct Options {
    std::uint64_t sectors = 0;
    std::uint64_t start = 0;
    std::uint32_t sectorBytes = 512;
    bool fat32 = true;
    bool full = false;
    bool compare = false;
    int runs = 0; // 0: 5 with --compare, else 1
    std::optional<fs::path> image;
};

// ------------------------------------------------------------ command line

void Usage() {
    std::fputs("usage: tarvo-bench format --sectors T --start P --sector-bytes B --fs FAT32|NTFS\n"
               "                          [--full] [--image PATH] [--compare] [--runs N]\n",
               stderr);
}

std::optional<std::uint64_t> ParseNumber(const char* text) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-') {
        return std::nullopt;
    }
    return value;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) != "format") {
        return std::nullopt;
    }
    Options o;
    bool haveSectors = false, haveStart = false, haveBytes = false, haveFs = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto number = [&]() -> std::optional<std::uint64_t> {
            ++i;
            return ParseNumber(value);
        };
        if (arg == "--sectors") {
            const auto n = number();
            if (!n) {
                return std::nullopt;
            }
            o.sectors = *n;
            haveSectors = true;
        } else if (arg == "--start") {
            const auto n = number();
            if (!n) {
                return std::nullopt;
            }
            o.start = *n;
            haveStart = true;
        } else if (arg == "--sector-bytes") {
            const auto n = number();
            if (!n || (*n != 512 && *n != 4096)) {
                return std::nullopt;
            }
            o.sectorBytes = static_cast<std::uint32_t>(*n);
            haveBytes = true;
        } else if (arg == "--runs") {
            const auto n = number();
            if (!n || *n < 1 || *n > 1000) {
                return std::nullopt;
            }
            o.runs = static_cast<int>(*n);
        } else if (arg == "--fs" && value != nullptr) {
            ++i;
            const std::string name = value;
            if (name != "FAT32" && name != "NTFS") {
                return std::nullopt;
            }
            o.fat32 = name == "FAT32";
            haveFs = true;
        } else if (arg == "--image" && value != nullptr && *value != '\0') {
            ++i;
            o.image = fs::absolute(value);
        } else if (arg == "--full") {
            o.full = true;
        } else if (arg == "--compare") {
            o.compare = true;
        } else {
            return std::nullopt;
        }
    }
    if (!haveSectors || !haveStart || !haveBytes || !haveFs || o.sectors == 0 ||
        o.sectors > kMaxMbrValue || o.start == 0 || o.start > kMaxMbrValue) {
        return std::nullopt;
    }
    if (o.runs == 0) {
        o.runs = o.compare ? 5 : 1;
    }
    return o;
}

// ------------------------------------------------------------ measurements

std::uint64_t AllocatedKib(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(st.st_blocks) * 512 / 1024;
}

std::uint64_t PeakRssKib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss);
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// A temporary folder, removed with its contents.
class TempFolder {
public:
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarvo-bench-XXXXXX";
        if (char* made = ::mkdtemp(pattern.data())) {
            path_ = made;
        }
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) {
            fs::remove_all(path_, ignored);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Keeps each new value of a progress value in order: looked at on every
// device operation of the run (Look, from the run's thread) and every 100 µs
// by a thread of its own (for values set between operations).
class ProgressSampler {
public:
    explicit ProgressSampler(const std::atomic<int>& value) : value_(value) {
        seen_.push_back(value_.load());
        thread_ = std::thread([this] {
            while (!stop_) {
                Look();
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    std::vector<int> Stop() {
        stop_ = true;
        thread_.join();
        Look();
        return seen_;
    }
    void Look() {
        std::lock_guard lock(mutex_);
        const int now = value_.load();
        if (now != seen_.back()) {
            seen_.push_back(now);
        }
    }

private:
    const std::atomic<int>& value_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> seen_;
    std::thread thread_;
};

// ------------------------------------------------------------ targets

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// What one run formats: the installed platform (counting device commands),
// the letter of the volume and the image that backs the disk.
struct FormatTarget {
    std::unique_ptr<TempFolder> state;
    std::shared_ptr<tarvo_bench::CountingPlatform> platform;
    std::shared_ptr<sim::ScriptedBoxes> boxes;
    fs::path image;
};

// A one-disk simulated machine whose only volume is the partition of T
// sectors at P, with the letter E.
std::optional<FormatTarget> PrepareSimTarget(const Options& o, std::string* error) {
    FormatTarget target;
    target.state = std::make_unique<TempFolder>();
    if (target.state->path().empty()) {
        *error = "cannot create a temporary folder";
        return std::nullopt;
    }
    target.image = o.image ? *o.image : target.state->path() / "bench-disk.img";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target.image, ec))) {
        if (!fs::is_regular_file(fs::symlink_status(target.image, ec))) {
            *error = target.image.string() + " exists and is not a regular file";
            return std::nullopt;
        }
        fs::remove(target.image, ec);
    }
    const std::string bench =
        std::string("{\"letterDelayMs\":0,\"disks\":[{\"id\":\"bench\",\"image\":") +
        JsonString(target.image.string()) + ",\"sectors\":" + std::to_string(o.start + o.sectors) +
        ",\"sectorBytes\":" + std::to_string(o.sectorBytes) +
        ",\"partitions\":[{\"start\":" + std::to_string(o.start) +
        ",\"sectors\":" + std::to_string(o.sectors) +
        ",\"type\":" + std::to_string(o.fat32 ? 0x0C : 0x07) + ",\"letter\":\"" + kLetter +
        "\"}]}]}";
    const sim::BenchLoad load = sim::LoadBenchText(bench, "tarvo-bench");
    if (!load.bench) {
        *error = load.error;
        return std::nullopt;
    }
    sim::MachineOptions options;
    options.stateDir = target.state->path() / "state";
    options.timeScale = 1.0;
    std::shared_ptr<sim::SimPlatform> sim = sim::SimPlatform::Create(*load.bench, options, error);
    if (!sim) {
        return std::nullopt;
    }
    if (!sim->machine().VolumeByLetter(kLetter)) {
        *error = "the bench volume got no drive letter";
        return std::nullopt;
    }
    target.platform = std::make_shared<tarvo_bench::CountingPlatform>(sim);
    target.boxes = std::make_shared<sim::ScriptedBoxes>();
    target.platform->SetMessageBoxes(target.boxes);
    return target;
}

// ------------------------------------------------------------ runs

struct OurRun {
    int result = 0;
    bool success = false;
    std::vector<int> progress;
    double seconds = 0;
    std::uint64_t allocatedKib = 0;
    std::uint64_t commands = 0;
    std::vector<std::string> boxes;
};

std::optional<OurRun> RunOurs(const Options& o, std::string* error) {
    std::optional<FormatTarget> target = PrepareSimTarget(o, error);
    if (!target) {
        return std::nullopt;
    }
    platform::Install(target->platform);
    forget_format_mutex();

    OurRun run;
    const std::string root = std::string(1, kLetter) + ":\\";
    g_nFat32Progress = 0;
    g_nFormatPercent = 0;
    ProgressSampler sampler(o.fat32 ? g_nFat32Progress : g_nFormatPercent);
    target->platform->onCall = [&sampler] { sampler.Look(); };
    const auto begin = std::chrono::steady_clock::now();
    run.result = o.fat32 ? run_fat32_format(root, !o.full) : run_system_format(kLetter, !o.full);
    const auto end = std::chrono::steady_clock::now();
    run.progress = sampler.Stop();
    target->platform->onCall = nullptr;
    run.success = o.fat32 ? run.result == kFat32RunOk : run.result != 0;
    run.seconds = std::chrono::duration<double>(end - begin).count();
    run.commands = target->platform->deviceCommands();
    run.boxes = target->boxes->Texts();

    forget_format_mutex();
    run.allocatedKib = AllocatedKib(target->image);
    // The platform stays installed until the next run installs its own.
    return run;
}

struct PeerRun {
    bool ok = false;
    double seconds = 0;
    std::uint64_t peakRssKib = 0;
    std::uint64_t allocatedKib = 0;
};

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

std::string FindTool(std::initializer_list<const char*> candidates) {
    for (const char* path : candidates) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

// The peer tool on a fresh sparse image of the volume's size.
PeerRun RunPeer(const Options& o) {
    PeerRun run;
    TempFolder folder;
    const fs::path image = folder.path() / "peer.img";
    {
        const int fd = ::open(image.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            return run;
        }
        const bool sized = ::ftruncate(fd, static_cast<off_t>(o.sectors * o.sectorBytes)) == 0;
        ::close(fd);
        if (!sized) {
            return run;
        }
    }
    std::vector<std::string> args;
    if (o.fat32) {
        const std::string mkfs = FindTool({"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat"});
        const auto length = static_cast<std::int64_t>(o.sectors * o.sectorBytes);
        args = {mkfs,
                "-F",
                "32",
                "-S",
                std::to_string(o.sectorBytes),
                "-s",
                std::to_string(getSectorsPerCluster(length, o.sectorBytes)),
                "-h",
                std::to_string(o.start),
                image.string()};
    } else {
        const std::string mkntfs = FindTool({"/usr/sbin/mkntfs", "/sbin/mkntfs"});
        args = {mkntfs, "-F",
                "-c",   "4096",
                "-s",   std::to_string(o.sectorBytes),
                "-p",   std::to_string(o.start)};
        if (!o.full) {
            args.push_back("-Q");
        }
        args.push_back(image.string());
    }
    if (args[0].empty()) {
        return run;
    }
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string localeVar = "LC_ALL=C";
    char* env[] = {localeVar.data(), nullptr};

    const auto begin = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return run;
    }
    // The peer's peak memory is read from its own VmHWM while it runs: the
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
        run.peakRssKib = std::max(run.peakRssKib, ProcessHighWaterKib(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto end = std::chrono::steady_clock::now();
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.seconds = std::chrono::duration<double>(end - begin).count();
    run.allocatedKib = AllocatedKib(image);
    return run;
}

std::string ProgressText(const std::vector<int>& values) {
    std::string text;
    for (const int v : values) {
        text += (text.empty() ? "" : " ") + std::to_string(v);
    }
    return text;
}

int Format(const Options& o) {
    std::vector<double> ourSeconds, peerSeconds, peerAllocated;
    std::uint64_t peerPeak = 0;
    bool peerOk = true;
    std::optional<OurRun> last;
    bool allSucceeded = true;
    for (int i = 0; i < o.runs; ++i) {
        std::string error;
        std::optional<OurRun> run = RunOurs(o, &error);
        if (!run) {
            std::fprintf(stderr, "tarvo-bench: %s\n", error.c_str());
            return 2;
        }
        allSucceeded = allSucceeded && run->success;
        ourSeconds.push_back(run->seconds);
        last = std::move(run);
        if (o.compare) {
            const PeerRun peer = RunPeer(o);
            peerOk = peerOk && peer.ok;
            peerSeconds.push_back(peer.seconds);
            peerAllocated.push_back(static_cast<double>(peer.allocatedKib));
            peerPeak = std::max(peerPeak, peer.peakRssKib);
        }
    }
    std::printf("outcome: %s\n", allSucceeded ? "success" : "failure");
    std::printf("result: %d\n", last->result);
    std::printf("progress: %s\n", ProgressText(last->progress).c_str());
    std::printf("seconds: %.3f\n", Median(ourSeconds));
    std::printf("peak-rss-kib: %llu\n", static_cast<unsigned long long>(PeakRssKib()));
    std::printf("image-allocated-kib: %llu\n", static_cast<unsigned long long>(last->allocatedKib));
    std::printf("commands: %llu\n", static_cast<unsigned long long>(last->commands));
    for (std::string box : last->boxes) {
        while (!box.empty() && (box.back() == '\n' || box.back() == '\r')) {
            box.pop_back();
        }
        std::printf("box: %s\n", box.c_str());
    }
    if (o.compare) {
        if (!peerOk) {
            std::printf("peer-outcome: failure\n");
        }
        const double peer = Median(peerSeconds);
        std::printf("peer-seconds: %.3f\n", peer);
        std::printf("peer-peak-rss-kib: %llu\n", static_cast<unsigned long long>(peerPeak));
        std::printf("peer-image-allocated-kib: %.0f\n", Median(peerAllocated));
        std::printf("ratio: %.3f\n", peer > 0 ? Median(ourSeconds) / peer : 0.0);
    }
    return allSucceeded ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = ParseOptions(argc, argv);
    if (!options) {
        Usage();
        return 2;
    }
    return Format(*options);
}
