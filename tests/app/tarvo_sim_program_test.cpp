// tarvo-sim as a program: a scripted session offscreen, its screenshot, its
// refusals, and that no run leaves a settings file behind.
#include <QDirIterator>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <string>

namespace {

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string errors;
};

class TarvoSimProgram : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root.isValid()); }

    QString Path(const QString& name) const { return root.filePath(name); }

    // Runs tarvo-sim without a display, with its own home and XDG folders.
    Outcome RunProgram(const QStringList& arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            environment.remove(name);
        }
        environment.insert("HOME", Path("home"));
        environment.insert("XDG_CONFIG_HOME", Path("config"));
        environment.insert("XDG_DATA_HOME", Path("data"));
        environment.insert("XDG_CACHE_HOME", Path("cache"));
        environment.insert("XDG_STATE_HOME", Path("state"));
        environment.insert("XDG_RUNTIME_DIR", Path("runtime"));
        for (const char* folder : {"home", "config", "data", "cache", "state", "runtime", "work"}) {
            QDir(root.path()).mkpath(folder);
        }
        QFile::setPermissions(Path("runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(Path("work"));
        process.start(TARVO_SIM_PATH, arguments);
        EXPECT_TRUE(process.waitForFinished(60000));
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                process.readAllStandardOutput().toStdString(),
                process.readAllStandardError().toStdString()};
    }

    // Every file under a folder, relative to it.
    QStringList FilesUnder(const QString& folder) const {
        QStringList files;
        QDirIterator it(Path(folder), QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            files.append(QDir(Path(folder)).relativeFilePath(it.next()));
        }
        return files;
    }

    QTemporaryDir root;
};

TEST_F(TarvoSimProgram, ScriptedSessionPrintsTheWindowAndSavesItAtThePicturesSize) {
    const Outcome outcome =
        RunProgram({"--time-scale", "0", "--run", "shot shots/window.png; close"});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.errors;
    EXPECT_EQ(outcome.out, "box: WARNING:\\nThis program supports only Halvern's external HDD.\n"
                           "status: No Device\n"
                           "capacity: Capacity : -- GB\n"
                           "devices: ---- No Device Attached ----\n"
                           "drives:\n");
    const QImage shot(Path("work/shots/window.png"));
    EXPECT_EQ(shot.size(), QSize(402, 386));
    // The images went to the default state folder.
    EXPECT_FALSE(FilesUnder("state/tarvo-sim").isEmpty());
}

TEST_F(TarvoSimProgram, NoRunLeavesASettingsFile) {
    ASSERT_EQ(RunProgram({"--run", "refresh; close"}).exitCode, 0);
    ASSERT_EQ(RunProgram({"--state", Path("images"), "--run", "device 0"}).exitCode, 1);
    EXPECT_EQ(FilesUnder("config"), QStringList());
    EXPECT_EQ(FilesUnder("home"), QStringList());
    EXPECT_EQ(FilesUnder("data"), QStringList());
}

TEST_F(TarvoSimProgram, ARefusedBenchIsReportedAndNothingIsWritten) {
    QFile bench(Path("bad.json"));
    ASSERT_TRUE(bench.open(QIODevice::WriteOnly));
    bench.write(R"({"disks": [{"id": "d", "sectors": 100, "sectorBytes": 1000}]})");
    bench.close();
    const Outcome outcome =
        RunProgram({"--bench", Path("bad.json"), "--state", Path("images"), "--run", "close"});
    EXPECT_NE(outcome.exitCode, 0);
    EXPECT_NE(outcome.errors.find("bad.json"), std::string::npos) << outcome.errors;
    EXPECT_EQ(outcome.out, ""); // not even the warning: the program did not start
    EXPECT_EQ(FilesUnder("images"), QStringList());
}

TEST_F(TarvoSimProgram, MistakesInTheCommandLineAreRefusedBeforeAnythingRuns) {
    const std::vector<std::pair<QStringList, std::string>> cases = {
        {{"--run", "shot a.png; wiggle"}, "tarvo-sim: --run: step 2 'wiggle': unknown step"},
        {{"--time-scale", "-2"}, "tarvo-sim: --time-scale needs a number of at least 0"},
        {{"--colour"}, "tarvo-sim: unknown option '--colour'"},
    };
    for (const auto& [arguments, message] : cases) {
        const Outcome outcome = RunProgram(arguments);
        EXPECT_EQ(outcome.exitCode, 2) << message;
        EXPECT_EQ(outcome.errors.rfind(message, 0), 0u) << outcome.errors;
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_EQ(FilesUnder("state"), QStringList());
}

TEST_F(TarvoSimProgram, AStepThatCannotBeDoneEndsWithAMessageNamingIt) {
    const Outcome outcome = RunProgram({"--run", "label NEW; close"});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_NE(outcome.errors.find("tarvo-sim: step 1 'label NEW': the label field is disabled"),
              std::string::npos)
        << outcome.errors;
}

} // namespace
