#pragma once
// How a running format is shown on a terminal or to a script: a one-line bar
// on stderr (percentage, rate, time left) or one JSON object per line on
// stdout. The phase is the window's status text ("Getting Format Info...",
// "Formatting", "Format Success!").

#include <cstdint>
#include <string>

namespace cli {

struct ProgressSample {
    std::string phase;
    int percent = 0;             // 0 to 100
    std::uint64_t bytesDone = 0; // the share of the volume the run has covered
    double seconds = 0;          // since the job began
};

// {"phase":"Formatting","percent":42,"bytes":123,"seconds":1.5}
std::string ProgressJsonLine(const ProgressSample& sample);

// "[#########...........]  42%  Formatting  35.2 MB/s  1:23 left". The rate
// is shown when `showRate` (a run that moves the bytes it counts) and once
// the percentage has moved; the time left once it has moved past 0.
// `startPercent`/`startSeconds` are where the format run began (the rate and
// the time left count from there).
std::string ProgressBarLine(const ProgressSample& sample, bool showRate, int startPercent,
                            double startSeconds);

// "1:05:09" or "3:12"; "--:--" for a negative or unknown time.
std::string DurationText(double seconds);

} // namespace cli
