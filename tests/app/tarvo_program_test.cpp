// tarvo (the Linux backend) as a program: without the right to open disks it
// says how to start it and shows nothing else.
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct Outcome {
    int exitCode = -1;
    QString out;
    QString errors;
};

Outcome RunProgram(const QString& program, const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(name);
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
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
    const Outcome plug = RunProgram(TARVO_PATH, {"--run", "plug disk1"});
    EXPECT_EQ(plug.exitCode, 1);
    EXPECT_TRUE(plug.errors.contains("tarvo: step 1 'plug disk1': there is no simulated machine"))
        << plug.errors.toStdString();
}

} // namespace
