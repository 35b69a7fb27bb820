/*
 * Plays a script against the dialog: the runner and the platform share one set of message boxes,
 * InitInstance hands the dialog over through a callback, and the runner's verdict becomes the exit
 * status.
 */
#include "app/scripted_session.h"

#include "app/tarvo_app.h"
#include "app/tarvo_dlg.h"
#include "platform/platform.h"

#include <iostream>
#include <memory>

int RunScriptedSession(ScriptedSession session) {
    platform::Platform& system = platform::Current();
    ScriptOutput output(std::cout, std::cerr);
    auto boxes = std::make_shared<ScriptBoxes>(output);
    system.SetMessageBoxes(boxes);
    ScriptRunner runner(std::move(session.steps), boxes, output);
    runner.SetProgramName(session.programName);
    if (session.deviceSwitch) {
        runner.SetDeviceSwitch(std::move(session.deviceSwitch));
    }
    if (session.onJobHung) {
        runner.SetOnJobHung(std::move(session.onJobHung));
    }
    CTarvoApp().InitInstance(false, [&](CTarvoDlg& dialog) {
        if (session.prepareDialog) {
            session.prepareDialog(dialog);
        }
        // Attach comes after prepareDialog, so the runner is given a dialog that is already
        // prepared.
        runner.Attach(dialog);
    });
    runner.Conclude();
    system.SetMessageBoxes(nullptr);
    return runner.ExitStatus();
}
