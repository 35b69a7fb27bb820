#include "app/tarvo_app.h"

#include "app/tarvo_dlg.h"
#include "app/window_message_boxes.h"

#include <QApplication>
#include <cstdlib>

void UseOffscreenWithoutDisplay() {
    const auto unset = [](const char* name) {
        const char* value = std::getenv(name);
        return value == nullptr || *value == '\0';
    };
    if (unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
}

namespace {

QtMessageHandler g_previousMessageHandler = nullptr;

void FilterOffscreenSizeNotes(QtMsgType type, const QMessageLogContext& context,
                              const QString& message) {
    if (message == QLatin1String("This plugin does not support propagateSizeHints()")) {
        return;
    }
    if (g_previousMessageHandler != nullptr) {
        g_previousMessageHandler(type, context, message);
    }
}

} // namespace

void QuietOffscreenSizeNotes() {
    if (g_previousMessageHandler == nullptr) {
        g_previousMessageHandler = qInstallMessageHandler(FilterOffscreenSizeNotes);
    }
}

int CTarvoApp::InitInstance(bool useWindowBoxes, const DialogHook& hook) {
    platform::Platform& system = platform::Current();
    std::shared_ptr<WindowMessageBoxes> windowBoxes;
    if (useWindowBoxes) {
        windowBoxes =
            std::make_shared<WindowMessageBoxes>(QString::fromLatin1(CTarvoDlg::kCaption));
        system.SetMessageBoxes(windowBoxes);
    }

    // Shown at every start, before the window; dismissing it always continues.
    system.messageBoxes().Show(kStartWarning, {}, platform::BoxButtons::Ok);

    {
        CTarvoDlg dialog;
        if (windowBoxes) {
            windowBoxes->SetParent(&dialog);
        }
        if (hook) {
            hook(dialog);
        }
        // Close and Escape end the program alike.
        dialog.exec();
        if (windowBoxes) {
            windowBoxes->SetParent(nullptr);
            windowBoxes->SetEnding();
        }
        dialog.WaitForWorker();
    }
    if (windowBoxes) {
        system.SetMessageBoxes(nullptr);
    }
    return 0;
}
