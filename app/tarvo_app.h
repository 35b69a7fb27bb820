#pragma once
// CTarvoApp: start-up. Shows the warning at every start, then runs the main
// dialog modally; the program ends when the dialog ends. Nothing is stored:
// the program keeps no settings of its own.

#include "platform/platform.h"

#include <functional>
#include <memory>

class CTarvoDlg;
class QApplication;

// Before the QApplication exists: without a display (neither DISPLAY nor
// WAYLAND_DISPLAY set) the window runs on Qt's offscreen platform, unless
// QT_QPA_PLATFORM already names one.
void UseOffscreenWithoutDisplay();

// Drops the offscreen platform's note that it cannot pass a fixed window size
// on to a window system (it has none); every other message goes through.
void QuietOffscreenSizeNotes();

class CTarvoApp {
public:
    static constexpr const char* kStartWarning =
        "WARNING:\nThis program supports only Halvern's external HDD.";

    // Called with the dialog after it is constructed and before it is shown
    // (tarvo-sim --run attaches its script there).
    using DialogHook = std::function<void(CTarvoDlg&)>;

    // Runs the program on the installed platform. When `useWindowBoxes` is
    // set, message boxes are shown on the window (otherwise whatever the
    // platform has installed answers them). Returns the process's exit status.
    int InitInstance(bool useWindowBoxes, const DialogHook& hook = {});
};
