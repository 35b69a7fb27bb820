/*
 * Prepares Qt for the program and runs the main dialog from start warning to shutdown. The
 * platform choice only works through the environment before a QApplication exists, while the icon
 * and names are set after it. InitInstance fills in a missing icon, puts the window's boxes into
 * the platform for the one run, and takes them out once the dialog is destroyed.
 */
#include "app/tarvo_app.h"

#include "app/tarvo_dlg.h"
#include "app/window_message_boxes.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <cstdlib>

void UseOffscreenWithoutDisplay() {
    // A variable set to an empty string counts as unset, so DISPLAY="" alone does not prevent
    // offscreen.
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
    // The whole text must match; a message that merely contains it is passed on.
    if (message == QLatin1String("This plugin does not support propagateSizeHints()")) {
        return;
    }
    if (g_previousMessageHandler != nullptr) {
        g_previousMessageHandler(type, context, message);
    }
}

} // namespace

// The pictures are compiled into this library; Q_INIT_RESOURCE must be used
// outside any namespace.
static void InitAppResources() {
    Q_INIT_RESOURCE(tarvo);
}

void SetApplicationIdentity(const char* desktopEntry) {
    InitAppResources();
    QIcon icon;
    for (const int pixels : {16, 32, 48}) {
        icon.addFile(QStringLiteral(":/res/icon_128_%1.png").arg(pixels), QSize(pixels, pixels));
    }
    QApplication::setWindowIcon(icon);
    if (desktopEntry != nullptr) {
        // The X11 window class comes from the application name: "tarvo",
        // "Tarvo", whatever path the program was started by.
        QApplication::setApplicationName(QStringLiteral("tarvo"));
        QGuiApplication::setDesktopFileName(QString::fromLatin1(desktopEntry));
    }
}

void ShowStartRefusal(int& argc, char** argv, const std::string& text) {
    QApplication application(argc, argv);
    SetApplicationIdentity(kDesktopEntry);
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(CTarvoDlg::kCaption),
                    QString::fromStdString(text).trimmed(), QMessageBox::Ok);
    // Plain text keeps characters such as < in the message from being read as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void QuietOffscreenSizeNotes() {
    // A second call must not install again: the filter would be stored as its own predecessor and
    // call itself endlessly.
    if (g_previousMessageHandler == nullptr) {
        g_previousMessageHandler = qInstallMessageHandler(FilterOffscreenSizeNotes);
    }
}

int CTarvoApp::InitInstance(bool useWindowBoxes, const DialogHook& hook) {
    // A null icon means no identity was set yet; the names are left alone here.
    if (QApplication::windowIcon().isNull()) {
        SetApplicationIdentity();
    }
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
        // The boxes let go of the dialog before the wait, which still processes the worker's
        // queued calls while the dialog is closed.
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
