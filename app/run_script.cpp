// `--run` steps: the parser, the output and the scripted message boxes.
#include "app/run_script.h"

#include <charconv>
#include <ostream>

namespace {

// Returns a view into the caller's text, so the result must not outlive it; a text of blanks alone
// shrinks to an empty view.
std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Spells out line breaks, so a box text of two lines prints as one line with the characters \n in
// between.
std::string OneLine(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else {
            line += c;
        }
    }
    return line;
}

// These spellings serve both the messages and the parser: CheckArgument compares the script's word
// with them, so changing one changes what `answer` accepts.
const char* AnswerName(platform::BoxAnswer answer) {
    switch (answer) {
    case platform::BoxAnswer::Ok:
        return "OK";
    case platform::BoxAnswer::Cancel:
        return "Cancel";
    case platform::BoxAnswer::Yes:
        return "Yes";
    case platform::BoxAnswer::No:
        return "No";
    }
    return "?";
}

bool Fits(platform::BoxAnswer answer, platform::BoxButtons buttons) {
    switch (buttons) {
    case platform::BoxButtons::Ok:
        return answer == platform::BoxAnswer::Ok;
    case platform::BoxButtons::OkCancel:
        return answer == platform::BoxAnswer::Ok || answer == platform::BoxAnswer::Cancel;
    case platform::BoxButtons::YesNo:
        return answer == platform::BoxAnswer::Yes || answer == platform::BoxAnswer::No;
    }
    return false;
}

struct Verb {
    std::string_view name;
    ScriptStep::Kind kind;
    enum class Argument { None, Required, Optional } argument;
};

// One row per step word. ParseScript applies the third column before it calls CheckArgument, so of
// the cases there only `wait`, whose argument is optional, has to deal with an empty one.
constexpr Verb kVerbs[] = {
    {"device", ScriptStep::Kind::Device, Verb::Argument::Required},
    {"drive", ScriptStep::Kind::Drive, Verb::Argument::Required},
    {"fs", ScriptStep::Kind::FileSystem, Verb::Argument::Required},
    {"label", ScriptStep::Kind::Label, Verb::Argument::Optional},
    {"quick", ScriptStep::Kind::Quick, Verb::Argument::Required},
    {"refresh", ScriptStep::Kind::Refresh, Verb::Argument::None},
    {"start", ScriptStep::Kind::Start, Verb::Argument::None},
    {"answer", ScriptStep::Kind::Answer, Verb::Argument::Required},
    {"wait", ScriptStep::Kind::Wait, Verb::Argument::Optional},
    {"shot", ScriptStep::Kind::Shot, Verb::Argument::Required},
    {"close", ScriptStep::Kind::Close, Verb::Argument::None},
    {"stall", ScriptStep::Kind::Stall, Verb::Argument::None},
    {"plug", ScriptStep::Kind::Plug, Verb::Argument::Required},
    {"unplug", ScriptStep::Kind::Unplug, Verb::Argument::Required},
};

// Checks the argument of a step whose verb is known; empty when it is fine.
std::string CheckArgument(ScriptStep& step) {
    const std::string& argument = step.argument;
    switch (step.kind) {
    case ScriptStep::Kind::Device: {
        int index = -1;
        const auto [end, error] =
            std::from_chars(argument.data(), argument.data() + argument.size(), index);
        // The whole argument must be a number: for 7x parsing stops at the x, so `end` falls short
        // and the step is refused. -1 parses but is refused as negative. The upper bound depends
        // on the window's list and is left to RunStep.
        if (error != std::errc() || end != argument.data() + argument.size() || index < 0) {
            return "expected an entry number (0, 1, …)";
        }
        step.deviceIndex = index;
        return {};
    }
    case ScriptStep::Kind::FileSystem:
        return argument == "NTFS" || argument == "FAT32" ? std::string() : "expected NTFS or FAT32";
    case ScriptStep::Kind::Quick:
        return argument == "on" || argument == "off" ? std::string() : "expected on or off";
    case ScriptStep::Kind::Answer:
        for (const auto answer : {platform::BoxAnswer::Ok, platform::BoxAnswer::Cancel,
                                  platform::BoxAnswer::Yes, platform::BoxAnswer::No}) {
            if (argument == AnswerName(answer)) {
                step.answer = answer;
                return {};
            }
        }
        return "expected OK, Cancel, Yes or No";
    case ScriptStep::Kind::Wait: {
        if (argument.empty()) {
            step.waitFor = ScriptStep::WaitFor::Idle;
            return {};
        }
        const std::size_t blank = argument.find_first_of(" \t");
        const std::string what = argument.substr(0, blank);
        // substr makes a temporary string and Trim returns only a view of it, so the result is
        // copied into a string within the same expression.
        const std::string rest =
            blank == std::string::npos ? std::string() : std::string(Trim(argument.substr(blank)));
        // A bare `wait status` falls through to the error: every status line begins with an empty
        // text, so such a wait would hold at once.
        if (what == "status" && !rest.empty()) {
            step.waitFor = ScriptStep::WaitFor::Status;
            step.waitText = rest;
            return {};
        }
        if (what == "progress") {
            int value = -1;
            const auto [end, error] =
                std::from_chars(rest.data(), rest.data() + rest.size(), value);
            // Values out of range such as 101 and trailing text such as 50% fall through to the
            // error below.
            if (error == std::errc() && end == rest.data() + rest.size() && value >= 0 &&
                value <= 100) {
                step.waitFor = ScriptStep::WaitFor::Progress;
                step.waitProgress = value;
                return {};
            }
        }
        return "expected nothing, status TEXT or progress N (0 to 100)";
    }
    default:
        return {};
    }
}

} // namespace

// Cuts the text at each ';' and turns each non-empty piece into a step, stopping at the first bad
// one. As the cut comes before anything else, no argument can contain a ';'.
ParsedScript ParseScript(std::string_view text) {
    ParsedScript parsed;
    int number = 0;
    while (true) {
        const std::size_t semicolon = text.find(';');
        const std::string_view piece = Trim(text.substr(0, semicolon));
        // Empty pieces are skipped and take no number: in `refresh;;start` the start step is
        // number 2.
        if (!piece.empty()) {
            ++number;
            ScriptStep step;
            step.number = number;
            step.text = std::string(piece);
            const std::size_t blank = piece.find_first_of(" \t");
            const std::string_view verb = piece.substr(0, blank);
            step.argument = blank == std::string_view::npos
                                ? std::string()
                                : std::string(Trim(piece.substr(blank)));
            const Verb* known = nullptr;
            for (const Verb& candidate : kVerbs) {
                if (candidate.name == verb) {
                    known = &candidate;
                }
            }
            std::string problem;
            if (known == nullptr) {
                problem = "unknown step";
            } else {
                step.kind = known->kind;
                if (known->argument == Verb::Argument::None && !step.argument.empty()) {
                    problem = "takes no argument";
                } else if (known->argument == Verb::Argument::Required && step.argument.empty()) {
                    problem = "needs an argument";
                } else {
                    problem = CheckArgument(step);
                }
            }
            if (!problem.empty()) {
                // The good steps before the bad one are dropped too, so a caller gets either the
                // whole script or an error.
                parsed.steps.clear();
                parsed.error =
                    "step " + std::to_string(number) + " '" + step.text + "': " + problem;
                return parsed;
            }
            parsed.steps.push_back(std::move(step));
        }
        // The last piece has no ';' behind it. This test must come before the cut, since npos + 1
        // wraps to 0 and the loop would not end.
        if (semicolon == std::string_view::npos) {
            break;
        }
        text.remove_prefix(semicolon + 1);
    }
    return parsed;
}

ScriptOutput::ScriptOutput(std::ostream& out, std::ostream& errors) : out_(out), errors_(errors) {}

void ScriptOutput::Line(std::string_view line) {
    // One mutex guards both streams, so lines from different threads do not mix even when both
    // streams lead to the same place.
    std::lock_guard lock(mutex_);
    out_ << OneLine(line) << std::endl;
}

void ScriptOutput::Error(std::string_view line) {
    std::lock_guard lock(mutex_);
    errors_ << OneLine(line) << std::endl;
}

ScriptBoxes::ScriptBoxes(ScriptOutput& output) : output_(output) {}

// Answers are used in the order they came, so one must be queued before the box it is meant for
// appears.
void ScriptBoxes::QueueAnswer(platform::BoxAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
}

platform::BoxAnswer ScriptBoxes::Show(std::string_view text, std::string_view,
                                      platform::BoxButtons buttons) {
    // Printed before this class's lock is taken; ScriptOutput locks a mutex of its own, and the
    // two are not held together here.
    output_.Line("box: " + std::string(text));
    std::lock_guard lock(mutex_);
    texts_.emplace_back(text);
    const platform::BoxAnswer fallback =
        buttons == platform::BoxButtons::YesNo ? platform::BoxAnswer::Yes : platform::BoxAnswer::Ok;
    if (answers_.empty()) {
        return fallback;
    }
    // The answer is used up even when it does not fit, so the next box gets the next answer.
    const platform::BoxAnswer answer = answers_.front();
    answers_.pop_front();
    if (!Fits(answer, buttons)) {
        // Only the first misfit is kept until TakeMisfit collects it. A queued Yes at an OK/Cancel
        // box records the message and returns Cancel.
        if (!misfit_) {
            misfit_ = std::string("the answer ") + AnswerName(answer) +
                      " fits none of the buttons of the box \"" + OneLine(text) + "\"";
        }
        // A reply that fits no button never confirms anything.
        return buttons == platform::BoxButtons::YesNo      ? platform::BoxAnswer::No
               : buttons == platform::BoxButtons::OkCancel ? platform::BoxAnswer::Cancel
                                                           : platform::BoxAnswer::Ok;
    }
    return answer;
}

std::optional<std::string> ScriptBoxes::TakeMisfit() {
    std::lock_guard lock(mutex_);
    std::optional<std::string> misfit;
    // The swap leaves misfit_ empty, so one misfit is reported once and a later one can be
    // recorded.
    misfit.swap(misfit_);
    return misfit;
}

std::vector<std::string> ScriptBoxes::Texts() const {
    // Returns a copy, as another thread may add a text once the lock is released.
    std::lock_guard lock(mutex_);
    return texts_;
}
