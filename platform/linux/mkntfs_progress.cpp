/*
 * Cuts mkntfs's output into short pieces and turns the ones it recognises into percent_ and
 * notice_ calls. Feed gathers bytes in pending_ across calls and hands a piece to Token at a
 * newline, carriage return, backspace or percent sign; Finish hands over whatever is left at the
 * end. inZeroing_ carries over from piece to piece, because only the first percentage has the
 * phase text in front of it.
 */
#include "platform/linux/mkntfs_progress.h"

#include <cctype>

namespace linuxbackend {
namespace {

constexpr std::string_view kZeroing = "Initializing device with zeroes:";
constexpr std::string_view kPhases[] = {"Creating NTFS volume structures",
                                        "mkntfs completed successfully"};

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// "  7%", " 42%", "100% - Done." → the number; -1 when the text is no percentage.
int LeadingPercent(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    int value = 0;
    std::size_t digits = 0;
    // Stops after three digits, so value cannot overflow: "1000%" is read as 100, then finds '0'
    // where '%' must be and gives -1.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 3) {
        value = value * 10 + (text[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0 || i >= text.size() || text[i] != '%' || value > 100) {
        return -1;
    }
    return value;
}

} // namespace

MkntfsProgress::MkntfsProgress(Percent percent, Notice notice)
    : percent_(std::move(percent)), notice_(std::move(notice)) {}

void MkntfsProgress::Feed(std::string_view output) {
    for (const char c : output) {
        if (c == '\n' || c == '\b' || c == '\r') {
            // Of several backspaces in a row only the first can find text here; the others are
            // skipped.
            if (!pending_.empty()) {
                Token(pending_);
                pending_.clear();
            }
            // Cleared only after Token has run: the " - Done." left over from "100% - Done." is
            // still taken as zeroing text and dropped as no percentage.
            if (c == '\n') {
                inZeroing_ = false;
            }
        } else {
            pending_.push_back(c);
            // A percentage is complete at its '%': report it at once rather
            // than when the backspaces of the next one arrive.
            if (c == '%') {
                Token(pending_);
                pending_.clear();
            }
        }
    }
}

void MkntfsProgress::Finish() {
    if (!pending_.empty()) {
        Token(pending_);
        pending_.clear();
    }
}

void MkntfsProgress::Token(std::string_view token) {
    std::string_view rest = token;
    if (StartsWith(rest, kZeroing)) {
        notice_();
        inZeroing_ = true;
        // No percentage equals -1, so the first value of this run is reported even if it repeats
        // the last one of an earlier run.
        lastPercent_ = -1;
        rest.remove_prefix(kZeroing.size());
    }
    if (inZeroing_) {
        const int value = LeadingPercent(rest);
        if (value >= 0 && value != lastPercent_) {
            lastPercent_ = value;
            percent_(static_cast<std::uint32_t>(value));
        }
        return;
    }
    for (const std::string_view phase : kPhases) {
        if (StartsWith(token, phase)) {
            notice_();
            return;
        }
    }
}

} // namespace linuxbackend
