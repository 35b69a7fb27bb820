#include "bench/format_bench.h"

#include "bench/bench_measure.h"
#include "bench/fair_run.h"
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
    // The FAT32 run sets each progress value just before a device operation
    // (or at its end), so looking on every operation sees them all without a
    // thread of its own; the system format's values come from the format
    // library's callback between operations, so a thread also looks every ms.
    ProgressSampler sampler(fat32 ? g_nFat32Progress : g_nFormatPercent,
                            fat32 ? std::chrono::microseconds(0) : std::chrono::milliseconds(1));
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

namespace {

void PrintSpread(const char* prefix, const std::vector<double>& seconds) {
    std::printf("%sseconds-min-median-max: %s\n", prefix, SpreadText(SpreadOf(seconds)).c_str());
}

} // namespace

int RunFormatBench(const Options& o, const OurFormat& ours, const PeerFormat& peer,
                   const FloorFormat& floor) {
    std::vector<double> ourSeconds, peerSeconds, peerAllocated, floorSeconds;
    std::uint64_t peerPeak = 0;
    bool peerOk = true;
    bool floorOk = true;
    bool peerAllocationKnown = true;
    std::optional<FormatRun> last;
    std::vector<CommandStats> ourCommands, floorCommands;
    CommandStats lastFloorCommands;
    bool allSucceeded = true;
    bool writebackDone = true;
    bool cacheDropped = true;
    double settleSeconds = 0;
    unsigned long long dirtyKib = 0; // the most left dirty after a settle
    // Before every timed run: the previous run's writes are on the disk and
    // (as root) out of the page cache, so that no run pays for another.
    const auto settle = [&] {
        const Settled settled = Settle();
        writebackDone = writebackDone && settled.writebackDone;
        cacheDropped = cacheDropped && settled.cacheDropped;
        settleSeconds += settled.seconds;
        dirtyKib = std::max(dirtyKib, settled.dirtyKib);
    };
    // With --device the peer and the floor write the very device ours
    // formats: they write only after a run of ours has succeeded on it (a
    // device ours refuses — mounted, held by another program — or fails on is
    // left to ours alone), and ours runs last in every round, so the device
    // ends up holding our file system.
    const bool sharedTarget = o.device.has_value() && (o.compare || static_cast<bool>(floor));
    bool othersRan = false;
    const auto runOurs = [&](bool timed) -> bool {
        std::string error;
        settle();
        std::optional<FormatRun> run = ours(&error);
        if (!run) {
            std::fprintf(stderr, "tarvo-bench: %s\n", error.c_str());
            return false;
        }
        allSucceeded = allSucceeded && run->success;
        if (timed || !run->success) {
            ourSeconds.push_back(run->seconds);
            if (run->commandStats) {
                ourCommands.push_back(*run->commandStats);
            }
            last = std::move(run);
        }
        return true;
    };
    const auto runPeer = [&] {
        settle();
        const PeerFormatRun theirs = peer();
        peerOk = peerOk && theirs.ok;
        peerSeconds.push_back(theirs.seconds);
        peerAllocationKnown = peerAllocationKnown && theirs.allocatedKib.has_value();
        peerAllocated.push_back(static_cast<double>(theirs.allocatedKib.value_or(0)));
        peerPeak = std::max(peerPeak, theirs.peakRssKib);
    };
    const auto runFloor = [&] {
        settle();
        const FloorFormatRun low = floor();
        floorOk = floorOk && low.ok;
        floorSeconds.push_back(low.seconds);
        if (low.commandStats) {
            floorCommands.push_back(*low.commandStats);
            lastFloorCommands = *low.commandStats;
        }
    };
    // The others of a round: with the peer, ours and the floor each start
    // from what the peer leaves on the device (its FATs written): clearing
    // blocks that hold data costs more than clearing blocks already cleared,
    // so a floor that always followed ours would have the easier start.
    const auto runOthers = [&] {
        if (o.compare) {
            runPeer();
        }
        if (floor) {
            runFloor();
            if (o.compare) {
                runPeer();
            }
        }
        othersRan = true;
    };
    const auto loadBefore = ReadLoadAverage();
    if (sharedTarget) {
        // Untimed unless it fails: the first run of ours is the proof that
        // the device takes it before anything else writes there.
        if (!runOurs(false)) {
            return 2;
        }
        for (int i = 0; i < o.runs && allSucceeded; ++i) {
            runOthers();
            if (!runOurs(true)) {
                return 2;
            }
        }
    } else {
        for (int i = 0; i < o.runs; ++i) {
            if (!runOurs(true)) {
                return 2;
            }
            if (o.compare) {
                runPeer();
                othersRan = true;
            }
        }
    }
    const auto loadAfter = ReadLoadAverage();
    std::printf("outcome: %s\n", allSucceeded ? "success" : "failure");
    std::printf("result: %d\n", last->result);
    std::printf("progress: %s\n", ProgressText(last->progress).c_str());
    std::printf("seconds: %.3f\n", Median(ourSeconds));
    PrintSpread("", ourSeconds);
    std::printf("peak-rss-kib: %llu\n", static_cast<unsigned long long>(PeakRssKib()));
    if (last->allocatedKib) {
        std::printf("image-allocated-kib: %llu\n",
                    static_cast<unsigned long long>(*last->allocatedKib));
    }
    std::printf("commands: %llu\n", static_cast<unsigned long long>(last->commands));
    if (last->commandStats) {
        PrintCommandStats("", *last->commandStats, ourCommands);
    }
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
    if ((floor || o.compare) && !othersRan) {
        std::printf("others-not-run: our run failed, so nothing else wrote the device\n");
    }
    if (floor && othersRan) {
        if (!floorOk) {
            std::printf("floor-outcome: failure\n");
        }
        const double low = Median(floorSeconds);
        std::printf("floor-seconds: %.3f\n", low);
        PrintSpread("floor-", floorSeconds);
        std::printf("floor-ratio: %.3f\n", low > 0 ? Median(ourSeconds) / low : 0.0);
        if (!floorCommands.empty()) {
            PrintCommandStats("floor-", lastFloorCommands, floorCommands);
        }
    }
    if (o.compare && othersRan) {
        if (!peerOk) {
            std::printf("peer-outcome: failure\n");
        }
        const double theirs = Median(peerSeconds);
        std::printf("peer-seconds: %.3f\n", theirs);
        PrintSpread("peer-", peerSeconds);
        std::printf("peer-peak-rss-kib: %llu\n", static_cast<unsigned long long>(peerPeak));
        if (peerAllocationKnown) {
            std::printf("peer-image-allocated-kib: %.0f\n", Median(peerAllocated));
        }
        std::printf("ratio: %.3f\n", theirs > 0 ? Median(ourSeconds) / theirs : 0.0);
    }
    std::printf("load-before: %s\n", LoadText(loadBefore).c_str());
    std::printf("load-after: %s\n", LoadText(loadAfter).c_str());
    std::printf("reliability: %s\n", Unreliable(loadBefore, loadAfter)
                                         ? "unreliable (1-minute load above 2)"
                                         : "reliable");
    std::printf("settle: sync, %s (at most %llu KiB dirty), %s (%.1f s in all)\n",
                writebackDone ? "writeback done" : "writeback NOT done in time", dirtyKib,
                cacheDropped ? "page cache dropped" : "page cache NOT dropped (not root)",
                settleSeconds);
    return allSucceeded ? 0 : 1;
}

} // namespace tarvo_bench
