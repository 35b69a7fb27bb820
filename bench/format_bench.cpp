#include "bench/format_bench.h"

#include "bench/bench_measure.h"
#include "format/bad_ranges.h"
#include "format/format_runs.h"
#include "platform/sim/sim_platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tarvo_bench {

FormatRun FormatThroughPlatform(const std::shared_ptr<CountingPlatform>& counting, char letter,
                                bool fat32, bool quick) {
    auto boxes = std::make_shared<sim::ScriptedBoxes>();
    counting->SetMessageBoxes(boxes);
    platform::Install(counting);
    forget_format_mutex();

    FormatRun run;
    const std::string root = std::string(1, letter) + ":\\";
    g_nFat32Progress = 0;
    g_nFormatPercent = 0;
    ProgressSampler sampler(fat32 ? g_nFat32Progress : g_nFormatPercent);
    counting->onCall = [&sampler] { sampler.Look(); };
    const auto begin = std::chrono::steady_clock::now();
    run.result = fat32 ? run_fat32_format(root, quick) : run_system_format(letter, quick);
    const auto end = std::chrono::steady_clock::now();
    run.progress = sampler.Stop();
    counting->onCall = nullptr;
    run.success = fat32 ? run.result == kFat32RunOk : run.result != 0;
    run.seconds = std::chrono::duration<double>(end - begin).count();
    run.commands = counting->deviceCommands();
    run.boxes = boxes->Texts();
    forget_format_mutex();
    return run;
}

int RunFormatBench(const Options& o, const OurFormat& ours, const PeerFormat& peer) {
    std::vector<double> ourSeconds, peerSeconds, peerAllocated;
    std::uint64_t peerPeak = 0;
    bool peerOk = true;
    bool peerAllocationKnown = true;
    std::optional<FormatRun> last;
    bool allSucceeded = true;
    for (int i = 0; i < o.runs; ++i) {
        std::string error;
        std::optional<FormatRun> run = ours(&error);
        if (!run) {
            std::fprintf(stderr, "tarvo-bench: %s\n", error.c_str());
            return 2;
        }
        allSucceeded = allSucceeded && run->success;
        ourSeconds.push_back(run->seconds);
        last = std::move(run);
        if (o.compare) {
            const PeerFormatRun theirs = peer();
            peerOk = peerOk && theirs.ok;
            peerSeconds.push_back(theirs.seconds);
            peerAllocationKnown = peerAllocationKnown && theirs.allocatedKib.has_value();
            peerAllocated.push_back(static_cast<double>(theirs.allocatedKib.value_or(0)));
            peerPeak = std::max(peerPeak, theirs.peakRssKib);
        }
    }
    std::printf("outcome: %s\n", allSucceeded ? "success" : "failure");
    std::printf("result: %d\n", last->result);
    std::printf("progress: %s\n", ProgressText(last->progress).c_str());
    std::printf("seconds: %.3f\n", Median(ourSeconds));
    std::printf("peak-rss-kib: %llu\n", static_cast<unsigned long long>(PeakRssKib()));
    if (last->allocatedKib) {
        std::printf("image-allocated-kib: %llu\n",
                    static_cast<unsigned long long>(*last->allocatedKib));
    }
    std::printf("commands: %llu\n", static_cast<unsigned long long>(last->commands));
    const BadRangeReport unreadable = LastFormatBadRanges();
    std::printf("bad-ranges: %llu\n",
                static_cast<unsigned long long>(unreadable.ranges.rangeCount()));
    std::printf("bad-sectors: %llu\n",
                static_cast<unsigned long long>(unreadable.ranges.sectorCount()));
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
        const double theirs = Median(peerSeconds);
        std::printf("peer-seconds: %.3f\n", theirs);
        std::printf("peer-peak-rss-kib: %llu\n", static_cast<unsigned long long>(peerPeak));
        if (peerAllocationKnown) {
            std::printf("peer-image-allocated-kib: %.0f\n", Median(peerAllocated));
        }
        std::printf("ratio: %.3f\n", theirs > 0 ? Median(ourSeconds) / theirs : 0.0);
    }
    return allSucceeded ? 0 : 1;
}

} // namespace tarvo_bench
