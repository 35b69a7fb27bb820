#pragma once
// A --run session of either program: the window driven by a script on the
// installed platform, with the script answering every message box (the
// start-up warning included). The QApplication must exist.

#include "app/run_script.h"

#include <functional>
#include <string>
#include <vector>

class CTarvoDlg;

struct ScriptedSession {
    std::string programName; // in front of the run's error messages
    std::vector<ScriptStep> steps;
    // How plug and unplug steps are carried out; without one they cannot be.
    ScriptRunner::DeviceSwitch deviceSwitch;
    // Called when a wait step gave up on a job that did not end.
    std::function<void()> onJobHung;
    // Called with the dialog before it is shown.
    std::function<void(CTarvoDlg&)> prepareDialog;
};

// Runs the session; returns the program's exit status (0 when every step was
// carried out).
int RunScriptedSession(ScriptedSession session);
