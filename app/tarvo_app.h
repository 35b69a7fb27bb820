#pragma once
// CTarvoApp: start-up. Shows the warning at every start, then runs the main
// dialog modally; the program ends when the dialog ends. Nothing is stored:
// the program keeps no settings of its own.

#include "platform/platform.h"

#include <functional>
#include <memory>
#include <string>

class CTarvoDlg;
class QApplication;

// Before the QApplication exists: without a display (neither DISPLAY nor
// WAYLAND_DISPLAY set) the window runs on Qt's offscreen platform, unless
// QT_QPA_PLATFORM already names one.
void UseOffscreenWithoutDisplay();

// Drops the offscreen platform's note that it cannot pass a fixed window size
// on to a window system (it has none); every other message goes through.
void QuietOffscreenSizeNotes();

// The name of tarvo's desktop entry (org.halvern.tarvo.desktop).
inline constexpr const char* kDesktopEntry = "org.halvern.tarvo";

// After the QApplication exists, before any window: the program's icon for
// every window and box (the start-up warning included), and when
// `desktopEntry` is given, the desktop entry its windows belong to (Wayland's
// app id, _KDE_NET_WM_DESKTOP_FILE on X11; the entry's StartupWMClass matches
// the X11 window class "Tarvo").
void SetApplicationIdentity(const char* desktopEntry = nullptr);

// Without the rights to open the disks, started with a display: `text` (the
// lines printed to stderr) in a box, for a user who started the program from
// a menu and has no terminal to read. Returns when the box is dismissed.
void ShowStartRefusal(int& argc, char** argv, const std::string& text);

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
