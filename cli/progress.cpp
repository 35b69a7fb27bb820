/*
 * Turns a progress sample into a JSON line or a terminal bar. Both are pure formatting without
 * state, so the caller supplies the starting point for rate and time left.
 */
#include "cli/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace cli {

std::string ProgressJsonLine(const ProgressSample& sample) {
    nlohmann::ordered_json line;
    line["phase"] = sample.phase;
    line["percent"] = sample.percent;
    line["bytes"] = sample.bytesDone;
    line["seconds"] = std::round(sample.seconds * 10) / 10;
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string DurationText(double seconds) {
    // The negated test also catches NaN, and the upper limit keeps llround in range.
    if (!(seconds >= 0) || seconds > 1e7) {
        return "--:--";
    }
    const auto total = static_cast<long long>(std::llround(seconds));
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                      total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    }
    return text;
}

std::string ProgressBarLine(const ProgressSample& sample, bool showRate, int startPercent,
                            double startSeconds) {
    constexpr int kWidth = 20;
    const int percent = std::clamp(sample.percent, 0, 100);
    // Rounds down, so 99% fills 19 of 20 cells and only 100% fills the bar.
    const int filled = percent * kWidth / 100;
    std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(kWidth - filled), '.') + "] ";
    char number[16];
    std::snprintf(number, sizeof number, "%3d%%", percent);
    line += number;
    line += "  " + sample.phase;
    const double elapsed = sample.seconds - startSeconds;
    const int moved = percent - startPercent;
    if (showRate && moved > 0 && elapsed > 0) {
        char rate[32];
        // Takes out the share covered before the start: from 10% to 60% with 600 MB done, 500 MB
        // moved. If that took 30 s, the rate is 16.7 MB/s and the remaining 40 points need 24 s.
        const double movedBytes = static_cast<double>(sample.bytesDone) * moved / percent;
        std::snprintf(rate, sizeof rate, "  %.1f MB/s", movedBytes / 1e6 / elapsed);
        line += rate;
    }
    if (moved > 0 && elapsed > 0 && percent < 100) {
        const double left = elapsed / moved * (100 - percent);
        line += "  " + DurationText(left) + " left";
    }
    return line;
}

} // namespace cli
