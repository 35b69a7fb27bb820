/*
 * Brings the machine to a like state before a timed run and sums up the times. Settle syncs and
 * rereads /proc/meminfo until few enough pages are dirty or time runs out, and only then drops the
 * page cache, because the kernel drops clean pages only. The other functions turn /proc/loadavg
 * into figures, text and a verdict, and a list of times into three numbers.
 */
#include "bench/fair_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace tarvo_bench {

namespace {

// A file that cannot be opened gives an empty text, which both parsers below turn into nullopt.
std::string ReadWhole(const char* path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool DropPageCache() {
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Writing 3 drops cached directory entries and inodes as well as the page cache.
    const bool written = ::write(fd, "3\n", 2) == 2;
    ::close(fd);
    return written;
}

} // namespace

std::optional<unsigned long long> DirtyKibOf(const std::string& meminfo) {
    std::istringstream lines(meminfo);
    std::string line;
    bool seen = false;
    unsigned long long total = 0;
    while (std::getline(lines, line)) {
        unsigned long long kib = 0;
        // The colon keeps a WritebackTmp line from matching. Dirty 120 and Writeback 8 give 128.
        if (std::sscanf(line.c_str(), "Dirty: %llu kB", &kib) == 1 ||
            std::sscanf(line.c_str(), "Writeback: %llu kB", &kib) == 1) {
            total += kib;
            seen = true;
        }
    }
    return seen ? std::optional<unsigned long long>(total) : std::nullopt;
}

Settled Settle(unsigned long long limitKib, double timeoutSeconds) {
    Settled settled;
    const auto begin = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    };
    for (;;) {
        ::sync();
        const auto dirty = DirtyKibOf(ReadWhole("/proc/meminfo"));
        settled.dirtyKib = dirty.value_or(0);
        if (dirty && *dirty <= limitKib) {
            settled.writebackDone = true;
            break;
        }
        // Tested after a pass, so one sync and one reading happen even with a timeout of zero.
        // Without a figure to wait for, the loop ends with writebackDone false.
        if (!dirty || elapsed() >= timeoutSeconds) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    settled.cacheDropped = ::geteuid() == 0 && DropPageCache();
    settled.seconds = elapsed();
    return settled;
}

std::optional<LoadAverage> LoadAverageOf(const std::string& loadavg) {
    LoadAverage load;
    if (std::sscanf(loadavg.c_str(), "%lf %lf %lf", &load.one, &load.five, &load.fifteen) != 3) {
        return std::nullopt;
    }
    return load;
}

std::optional<LoadAverage> ReadLoadAverage() {
    return LoadAverageOf(ReadWhole("/proc/loadavg"));
}

std::string LoadText(const std::optional<LoadAverage>& load) {
    if (!load) {
        return "unknown";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load->one, load->five, load->fifteen);
    return text;
}

bool Unreliable(const std::optional<LoadAverage>& before, const std::optional<LoadAverage>& after) {
    // A load of exactly 2.0 still counts as reliable.
    return !before || !after || before->one > kReliableLoad || after->one > kReliableLoad;
}

Spread SpreadOf(const std::vector<double>& values) {
    Spread spread;
    if (values.empty()) {
        return spread;
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    spread.min = *low;
    spread.max = *high;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t mid = sorted.size() / 2;
    // An even count has two middle values: for 1, 2, 3, 10 mid is 2 and the median (2 + 3) / 2 =
    // 2.5.
    spread.median = sorted.size() % 2 != 0 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
    return spread;
}

std::string SpreadText(const Spread& spread, int digits) {
    char text[96];
    std::snprintf(text, sizeof text, "%.*f %.*f %.*f", digits, spread.min, digits, spread.median,
                  digits, spread.max);
    return text;
}

} // namespace tarvo_bench
