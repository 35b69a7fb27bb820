// What makes the bench's runs comparable: the writeback wait reads
// /proc/meminfo, the load average decides whether a run is reliable, and each
// side's times are given as minimum, median and maximum.

#include "bench/fair_run.h"

#include <gtest/gtest.h>

namespace {

using namespace tarvo_bench;

TEST(FairRun, DirtyPagesFromMeminfo) {
    struct Row {
        const char* text;
        std::optional<unsigned long long> kib;
    };
    const Row rows[] = {
        {"MemTotal:        8000000 kB\nDirty:             1234 kB\nWriteback:           66 kB\n",
         1300},
        {"Dirty:                0 kB\nWriteback:            0 kB\n", 0},
        {"Dirty:               12 kB\n", 12},
        {"WritebackTmp:        99 kB\nDirty:                1 kB\n", 1},
        {"MemTotal: 1 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DirtyKibOf(row.text), row.kib) << row.text;
    }
}

TEST(FairRun, LoadAverageAndReliability) {
    const auto calm = LoadAverageOf("0.42 1.10 2.50 1/123 4567\n");
    ASSERT_TRUE(calm);
    EXPECT_DOUBLE_EQ(calm->one, 0.42);
    EXPECT_DOUBLE_EQ(calm->fifteen, 2.50);
    EXPECT_EQ(LoadText(calm), "0.42 1.10 2.50");
    EXPECT_EQ(LoadText(std::nullopt), "unknown");
    EXPECT_FALSE(LoadAverageOf("garbage"));

    struct Row {
        const char* before;
        const char* after;
        bool unreliable;
    };
    const Row rows[] = {
        {"0.5 3 3", "1.9 3 3", false}, // only the 1-minute figure counts
        {"2.0 0 0", "2.0 0 0", false}, // 2 itself is still reliable
        {"2.01 0 0", "0.1 0 0", true}, {"0.1 0 0", "2.5 0 0", true},
        {"", "0.1 0 0", true}, // unknown load: not reliable
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Unreliable(LoadAverageOf(row.before), LoadAverageOf(row.after)), row.unreliable)
            << row.before << " / " << row.after;
    }
}

TEST(FairRun, SpreadOfTheRuns) {
    EXPECT_EQ(SpreadText(SpreadOf({0.5, 0.1, 0.3})), "0.100 0.300 0.500");
    EXPECT_EQ(SpreadText(SpreadOf({2.0, 1.0, 4.0, 3.0})), "1.000 2.500 4.000");
    EXPECT_EQ(SpreadText(SpreadOf({0.25})), "0.250 0.250 0.250");
    EXPECT_EQ(SpreadText(SpreadOf({})), "0.000 0.000 0.000");
}

TEST(FairRun, SettlingWaitsForWriteback) {
    const Settled settled = Settle(1ull << 40, 5);
    EXPECT_TRUE(settled.writebackDone) << "any amount is below a limit of 1 PiB";
    const Settled impossible = Settle(0, 0);
    // Nothing dirty, or the time ran out at once: either way it ends.
    EXPECT_EQ(impossible.writebackDone, impossible.dirtyKib == 0);
}

} // namespace
