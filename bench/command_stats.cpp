/*
 * Collects the count, bytes and duration of device commands and prints them as "name: value"
 * lines. Add files a command under its kind and, by the direction of its data, in one of three
 * time lists; Merge joins whole runs. Each duration is kept, not just a running total, because a
 * median can only be taken from the single values. PrintCommandStats relies on this when it pools
 * the runs before working out the spreads.
 */
#include "bench/command_stats.h"

#include "bench/fair_run.h"

#include <algorithm>
#include <cstdio>

namespace tarvo_bench {

// Durations come in as seconds; the lists hold milliseconds, while the total stays in seconds:
// 0.0025 puts 2.5 in a list and adds 0.0025 to the total. With CommandFlow::None the bytes are not
// counted.
void CommandStats::Add(const std::string& kind, CommandFlow flow, std::uint64_t bytes,
                       double commandSeconds) {
    ++kinds[kind];
    const double ms = commandSeconds * 1000.0;
    seconds += commandSeconds;
    switch (flow) {
    case CommandFlow::Out:
        bytesOut += bytes;
        outMs.push_back(ms);
        break;
    case CommandFlow::In:
        bytesIn += bytes;
        inMs.push_back(ms);
        break;
    case CommandFlow::None:
        otherMs.push_back(ms);
        break;
    }
}

// Counts and bytes are added and the lists appended, with nothing averaged. other must be a
// different object, as a vector cannot insert a range of its own elements.
void CommandStats::Merge(const CommandStats& other) {
    for (const auto& [kind, n] : other.kinds) {
        kinds[kind] += n;
    }
    bytesOut += other.bytesOut;
    bytesIn += other.bytesIn;
    outMs.insert(outMs.end(), other.outMs.begin(), other.outMs.end());
    inMs.insert(inMs.end(), other.inMs.begin(), other.inMs.end());
    otherMs.insert(otherMs.end(), other.otherMs.begin(), other.otherMs.end());
    seconds += other.seconds;
}

// Add raises one kind by one per command, so this sum is the number of commands added, over all
// three flows.
std::uint64_t CommandStats::count() const {
    std::uint64_t n = 0;
    for (const auto& entry : kinds) {
        n += entry.second;
    }
    return n;
}

std::string ScsiCommandName(std::uint8_t opcode) {
    switch (opcode) {
    case 0x00:
        return "TEST UNIT READY";
    case 0x03:
        return "REQUEST SENSE";
    case 0x12:
        return "INQUIRY";
    case 0x1A:
        return "MODE SENSE (6)";
    case 0x25:
        return "READ CAPACITY (10)";
    case 0x28:
        return "READ (10)";
    case 0x2A:
        return "WRITE (10)";
    case 0x2F:
        return "VERIFY (10)";
    case 0x35:
        return "SYNCHRONIZE CACHE (10)";
    case 0x5A:
        return "MODE SENSE (10)";
    case 0x85:
        return "ATA PASS-THROUGH (16)";
    case 0x88:
        return "READ (16)";
    case 0x8A:
        return "WRITE (16)";
    case 0x9E:
        return "READ CAPACITY (16)";
    case 0xA1:
        return "ATA PASS-THROUGH (12)";
    default:
        break;
    }
    // An 8-bit code gives four characters, such as "0xC1", and a closing zero, which fits in 8
    // bytes.
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", opcode);
    return text;
}

std::string KindsText(const CommandStats& stats) {
    std::vector<std::pair<std::string, std::uint64_t>> kinds(stats.kinds.begin(),
                                                             stats.kinds.end());
    // The map delivers kinds in name order and the stable sort keeps it among equal counts, so the
    // text is repeatable: A 2, B 5, C 2 becomes B 5, A 2, C 2.
    std::stable_sort(kinds.begin(), kinds.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (const auto& [kind, n] : kinds) {
        text += (text.empty() ? "" : ", ") + kind + " " + std::to_string(n);
    }
    return text.empty() ? "none" : text;
}

namespace {

// An empty list is answered here, so SpreadOf is only asked about lists that hold values.
std::string MsText(const std::vector<double>& ms) {
    return ms.empty() ? "none" : SpreadText(SpreadOf(ms), 4);
}

} // namespace

void PrintCommandStats(const char* prefix, const CommandStats& last,
                       const std::vector<CommandStats>& runs) {
    CommandStats all;
    std::vector<double> perRun;
    for (const CommandStats& run : runs) {
        all.Merge(run);
        perRun.push_back(run.seconds);
    }
    // Pooled into one list because the overall median cannot be derived from the medians of the
    // three.
    std::vector<double> every = all.outMs;
    every.insert(every.end(), all.inMs.begin(), all.inMs.end());
    every.insert(every.end(), all.otherMs.begin(), all.otherMs.end());
    // std::uint64_t may be unsigned long, which does not match %llu, hence the cast.
    const auto ull = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
    std::printf("%scommand-kinds: %s\n", prefix, KindsText(last).c_str());
    std::printf("%sbytes-moved: %llu\n", prefix, ull(last.bytesOut + last.bytesIn));
    std::printf("%sbytes-out: %llu\n", prefix, ull(last.bytesOut));
    std::printf("%sbytes-in: %llu\n", prefix, ull(last.bytesIn));
    // Runs that add up to 2.0, 2.4 and 9.0 seconds print 2.400, so one slow run does not shift the
    // figure.
    std::printf("%scommand-seconds: %.3f\n", prefix, SpreadOf(perRun).median);
    std::printf("%scommand-ms-min-median-max: %s\n", prefix, MsText(every).c_str());
    std::printf("%swrite-ms-min-median-max: %s\n", prefix, MsText(all.outMs).c_str());
    std::printf("%sread-ms-min-median-max: %s\n", prefix, MsText(all.inMs).c_str());
}

} // namespace tarvo_bench
