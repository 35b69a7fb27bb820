#pragma once
// Message boxes. Engines, the worker thread and the window all show boxes
// through this seam; any thread may call Show, which blocks until answered.
// The window's implementation runs the box on the window thread; tests and
// `tarvo-sim --run` answer from a script and record the text.

#include <string_view>

namespace platform {

enum class BoxButtons { Ok, OkCancel, YesNo };
enum class BoxAnswer { Ok = 1, Cancel = 2, Yes = 6, No = 7 };

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // caption empty: the system's default caption ("Error").
    virtual BoxAnswer Show(std::string_view text, std::string_view caption,
                           BoxButtons buttons) = 0;
};

} // namespace platform
