// tarvo (the Linux backend) as a program: without the right to open disks it
// says how to start it and shows nothing else.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Starts the tarvo executable as a child process and checks what its caller sees: exit code,
// standard output and standard error. RunProgram takes the display and pkexec variables out of the
// environment, so a test that wants one adds it, and returns the result as an Outcome. Tests that
// take rights away start tarvo through setpriv, which needs root, and are skipped without it. The
// test of the message box runs its own Xvfb and polls it with WindowsOf, because the open box
// keeps the program from ending.
struct Outcome {
    // -1 also stands for a program that crashed or was killed. A normal exit on Linux gives 0 to
    // 255, so the two cannot be confused.
    int exitCode = -1;
    QString out;
    QString errors;
};

Outcome RunProgram(const QString& program, const QStringList& arguments,
                   const std::vector<std::pair<QString, QString>>& added = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removed before the added pairs go in, so a test can set any of these again. PKEXEC_UID is in
    // the list because tests started through pkexec would otherwise pass it on, and tarvo would
    // refuse options for that reason.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "PKEXEC_UID"}) {
        environment.remove(name);
    }
    for (const auto& [name, value] : added) {
        environment.insert(name, value);
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // an Outcome does not allow.
    EXPECT_TRUE(process.waitForFinished(30000));
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

TEST(TarvoProgram, WithoutDiskRightsItNamesHowToStartItAndExits) {
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    if (geteuid() != 0 || setpriv.isEmpty()) {
        GTEST_SKIP() << "needs root and setpriv to run tarvo as an unprivileged user";
    }
    // setpriv replaces itself with tarvo, so the exit code is tarvo's own. Clearing the groups
    // matters as much as changing the user: a supplementary group kept from root could still give
    // access to the disk devices.
    const Outcome outcome = RunProgram(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                 "--inh-caps=-all", TARVO_PATH});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_TRUE(outcome.errors.contains("pkexec tarvo")) << outcome.errors.toStdString();
    EXPECT_TRUE(outcome.errors.contains("sudo tarvo")) << outcome.errors.toStdString();
    EXPECT_EQ(outcome.out, QString());
}

TEST(TarvoProgram, AnswersHelpAndVersionAndRefusesMistakesInItsCommandLine) {
    const Outcome help = RunProgram(TARVO_PATH, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.startsWith("usage: tarvo [--run STEPS]\n")) << help.out.toStdString();
    EXPECT_TRUE(help.out.contains("--diagnose")) << help.out.toStdString();
    const Outcome version = RunProgram(TARVO_PATH, {"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, QString("tarvo %1\n").arg(TARVO_VERSION));

    // A mistake in the command line ends with 2, while missing rights or a step that cannot be
    // done end with 1. Steps are counted from 1, so the lone "wiggle" is step 1.
    const std::vector<std::pair<QStringList, QString>> cases = {
        {{"--bench", "x.json"}, "tarvo: unknown option '--bench'"},
        {{"--bench-out", "x.json"}, "tarvo: --bench-out goes with --diagnose"},
        {{"--run", "wiggle"}, "tarvo: --run: step 1 'wiggle': unknown step"},
    };
    for (const auto& [arguments, message] : cases) {
        const Outcome outcome = RunProgram(TARVO_PATH, arguments);
        EXPECT_EQ(outcome.exitCode, 2) << message.toStdString();
        EXPECT_TRUE(outcome.errors.startsWith(message)) << outcome.errors.toStdString();
        EXPECT_EQ(outcome.out, QString());
    }
}

TEST(TarvoProgram, DiagnoseWithoutDiskRightsNamesHowToStartIt) {
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    if (geteuid() != 0 || setpriv.isEmpty()) {
        GTEST_SKIP() << "needs root and setpriv to run tarvo as an unprivileged user";
    }
    const Outcome outcome = RunProgram(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                 "--inh-caps=-all", TARVO_PATH, "--diagnose"});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_TRUE(outcome.errors.contains("sudo tarvo --diagnose")) << outcome.errors.toStdString();
    EXPECT_EQ(outcome.out, QString());
}

// Setting PKEXEC_UID is enough to look like a start through pkexec. There is no skip for ordinary
// users here, so the same messages are expected with and without root.
TEST(TarvoProgram, StartedThroughPkexecItRefusesTheScriptedAndFileWritingOptions) {
    QTemporaryDir folder;
    const QString bench = folder.filePath("machine.json");
    const std::vector<std::pair<QStringList, QString>> cases = {
        {{"--run", "close"}, "tarvo: --run is not available when started through pkexec"},
        {{"--diagnose", "--bench-out", bench},
         "tarvo: --bench-out is not available when started through pkexec"},
    };
    for (const auto& [arguments, message] : cases) {
        const Outcome outcome = RunProgram(TARVO_PATH, arguments, {{"PKEXEC_UID", "1000"}});
        EXPECT_EQ(outcome.exitCode, 1) << message.toStdString();
        EXPECT_TRUE(outcome.errors.startsWith(message)) << outcome.errors.toStdString();
        EXPECT_TRUE(outcome.errors.contains("sudo")) << outcome.errors.toStdString();
        EXPECT_EQ(outcome.out, QString());
    }
    // The refusal has to come before the output file is opened; even an empty machine.json would
    // fail this.
    EXPECT_FALSE(QFileInfo::exists(bench));
}

// When root executes a program, the kernel builds its permitted capabilities from the inheritable
// set together with the bounding set. The capability has to leave both, or tarvo would get it back
// from the one that still holds it.
TEST(TarvoProgram, RootWithoutRawIoIsToldWhatIsMissingNotToGetAdministratorRights) {
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    if (geteuid() != 0 || setpriv.isEmpty()) {
        GTEST_SKIP() << "needs root and setpriv to take a capability away";
    }
    // As a container that drops CAP_SYS_RAWIO starts it: root, and the
    // capability in neither the inheritable nor the bounding set.
    const Outcome outcome = RunProgram(
        setpriv, {"--inh-caps=-sys_rawio", "--bounding-set=-sys_rawio", TARVO_PATH, "--diagnose"});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_TRUE(outcome.errors.startsWith(
        "tarvo: Tarvo runs as root, but without the capability CAP_SYS_RAWIO,"))
        << outcome.errors.toStdString();
    // The caller is root already, so advice to become root would send them round in a circle.
    EXPECT_FALSE(outcome.errors.contains("administrator rights")) << outcome.errors.toStdString();
    EXPECT_FALSE(outcome.errors.contains("pkexec")) << outcome.errors.toStdString();
}

// The windows of a private X display: "xwininfo -root -tree" output.
QString WindowsOf(const QString& display) {
    QProcess xwininfo;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    xwininfo.setProcessEnvironment(environment);
    xwininfo.start("xwininfo", {"-root", "-tree"});
    // The result is not checked: a call that fails gives empty or partial text, in which the
    // caller's search finds nothing, and the caller asks again.
    xwininfo.waitForFinished(10000);
    return QString::fromUtf8(xwininfo.readAllStandardOutput());
}

TEST(TarvoProgram, WithoutDiskRightsAndWithADisplayItAlsoShowsTheTextInABox) {
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    if (geteuid() != 0 || setpriv.isEmpty() || xvfb.isEmpty() ||
        QStandardPaths::findExecutable("xwininfo").isEmpty()) {
        GTEST_SKIP() << "needs root, setpriv, Xvfb and xwininfo";
    }
    // A private display; Xvfb writes its number to the pipe when it is ready.
    QProcess server;
    server.setProcessChannelMode(QProcess::SeparateChannels);
    // Display number 1 after -displayfd means standard output, which QProcess reads. Xvfb picks a
    // free display itself, so this cannot collide with one in use. The separate channels keep its
    // messages on standard error out of the line read below.
    server.start(xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"});
    ASSERT_TRUE(server.waitForReadyRead(20000)) << "Xvfb did not start";
    // A line of "99\n" becomes ":99".
    const QString display = ":" + QString::fromUtf8(server.readLine()).trimmed();

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With these two gone, Qt has only DISPLAY to go by and opens its window on the private X
    // server, even when the tests themselves run offscreen or under Wayland.
    environment.remove("QT_QPA_PLATFORM");
    environment.remove("WAYLAND_DISPLAY");
    environment.insert("DISPLAY", display);
    environment.insert("XDG_RUNTIME_DIR", QDir::tempPath());
    program.setProcessEnvironment(environment);
    program.start(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                            TARVO_PATH});
    ASSERT_TRUE(program.waitForStarted(10000));
    bool shown = false;
    // Up to 200 looks with 50 ms between them, so at least 10 s before giving up, plus the time
    // each xwininfo takes.
    for (int i = 0; i < 200 && !shown; ++i) {
        shown =
            WindowsOf(display).contains("\"Halvern Format Utility V2.3\": (\"tarvo\" \"tarvo\")");
        if (!shown) {
            QThread::msleep(50);
        }
    }
    EXPECT_TRUE(shown) << WindowsOf(display).toStdString();
    // The box waits for its OK; the text went to stderr before it.
    EXPECT_EQ(program.state(), QProcess::Running);
    // Nobody presses OK, so the program has to be killed. What it wrote to standard error before
    // that can still be read from the QProcess.
    program.kill();
    program.waitForFinished(10000);
    const QString errors = QString::fromUtf8(program.readAllStandardError());
    EXPECT_TRUE(errors.contains("tarvo: Tarvo needs administrator rights")) << errors.toStdString();

    // On a platform that draws nowhere no box waits for an answer.
    const Outcome offscreen = RunProgram(
        setpriv,
        {"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", TARVO_PATH},
        {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "offscreen"}});
    EXPECT_EQ(offscreen.exitCode, 1) << offscreen.errors.toStdString();
    server.kill();
    server.waitForFinished(10000);
}

TEST(TarvoProgram, RunDrivesTheWindowOnThisMachineWithoutPlugAndUnplug) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "tarvo opens this machine's disks: needs root";
    }
    // Whatever disks this machine has, the start-up warning comes first, and
    // the run ends when the window closes.
    const Outcome closed = RunProgram(TARVO_PATH, {"--run", "close"});
    EXPECT_EQ(closed.exitCode, 0) << closed.errors.toStdString();
    EXPECT_TRUE(closed.out.startsWith(
        "box: WARNING:\\nThis program supports only Halvern's external HDD.\n"))
        << closed.out.toStdString();
    // "plug disk1" is a known step, so it gets past the check of the command line and fails only
    // when it is carried out: exit code 1, not 2.
    const Outcome plug = RunProgram(TARVO_PATH, {"--run", "plug disk1"});
    EXPECT_EQ(plug.exitCode, 1);
    EXPECT_TRUE(plug.errors.contains("tarvo: step 1 'plug disk1': there is no simulated machine"))
        << plug.errors.toStdString();
}

} // namespace
