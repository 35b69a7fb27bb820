#pragma once
// Turns mkntfs's output into the format library's progress commands: the
// percentages of "Initializing device with zeroes: %3d%%" (each later value
// follows four backspaces) become command 0, and each phase line
// ("Initializing device with zeroes", "Creating NTFS volume structures.",
// "mkntfs completed successfully.") a command 15 notice.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace linuxbackend {

class MkntfsProgress {
public:
    using Percent = std::function<void(std::uint32_t percent)>;
    using Notice = std::function<void()>;
    MkntfsProgress(Percent percent, Notice notice);

    // Feeds output as it arrives, in pieces of any size.
    void Feed(std::string_view output);
    // The output has ended; an unterminated last piece is looked at now.
    void Finish();

private:
    void Token(std::string_view token);

    Percent percent_;
    Notice notice_;
    std::string pending_;    // text since the last newline or backspace
    bool inZeroing_ = false; // the last phase was the zeroing
    int lastPercent_ = -1;
};

} // namespace linuxbackend
