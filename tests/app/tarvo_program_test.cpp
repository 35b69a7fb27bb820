// tarvo (the Linux backend) as a program: without the right to open disks it
// says how to start it and shows nothing else.
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(TarvoProgram, TakesNoOptions) {
    const Outcome outcome = RunProgram(TARVO_PATH, {"--bench", "x.json"});
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_TRUE(outcome.errors.startsWith("tarvo: takes no options"))
        << outcome.errors.toStdString();
}

} // namespace
