// The command line of tarvo-sim.
#include "app/sim_options.h"
#include "app/tarvo_dlg.h"
#include "tests/app/fake_platform.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// Checks how ParseSimOptions turns a list of arguments, without the program name, into a
// SimOptions, returning false and a message when an argument is wrong. Values absent from the list
// come from defaults, and the state folder's default depends on the environment, so the test for
// it changes and restores XDG_STATE_HOME. The last test leaves the parser and checks the title
// that MarkAsSimulated gives the window.
TEST(SimOptions, ReadsEveryOption) {
    SimOptions options;
    std::string error;
    ASSERT_TRUE(ParseSimOptions({"--bench", "b.json", "--state", "/tmp/s", "--time-scale", "0.01",
                                 "--run", "shot a.png; close"},
                                &options, &error))
        << error;
    EXPECT_EQ(options.benchFile, std::filesystem::path("b.json"));
    EXPECT_EQ(options.stateDir, std::filesystem::path("/tmp/s"));
    EXPECT_DOUBLE_EQ(options.timeScale, 0.01);
    EXPECT_EQ(options.run, std::optional<std::string>("shot a.png; close"));
}

TEST(SimOptions, DefaultsToTheBuiltInBenchAndTheUsersStateFolder) {
    const char* savedState = std::getenv("XDG_STATE_HOME");
    // The text is copied because a later setenv may invalidate the pointer from getenv. Afterwards
    // the pointer is only compared with null, to tell an unset variable from an empty one.
    const std::string saved = savedState != nullptr ? savedState : "";
    SimOptions options;
    std::string error;

    setenv("XDG_STATE_HOME", "/var/tmp/state-home", 1);
    ASSERT_TRUE(ParseSimOptions({}, &options, &error)) << error;
    // An absent file, not an empty path, stands for the built-in bench.
    EXPECT_FALSE(options.benchFile);
    EXPECT_FALSE(options.run);
    EXPECT_DOUBLE_EQ(options.timeScale, 1.0);
    EXPECT_EQ(options.stateDir, std::filesystem::path("/var/tmp/state-home/tarvo-sim"));

    // A relative XDG_STATE_HOME is not valid and is ignored.
    setenv("XDG_STATE_HOME", "relative", 1);
    // The same object is parsed into again, so the default must replace the folder left by the
    // first call.
    ASSERT_TRUE(ParseSimOptions({}, &options, &error)) << error;
    EXPECT_EQ(options.stateDir,
              std::filesystem::path(std::getenv("HOME")) / ".local/state/tarvo-sim");

    // The variable belongs to the whole process, so later tests would otherwise see "relative".
    if (savedState != nullptr) {
        setenv("XDG_STATE_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_STATE_HOME");
    }
}

// "-1" after --time-scale is taken as its value, not as another option, and "inf" is refused
// although it reads as a number. An empty folder name counts as a mistake, distinct from a missing
// value. Messages are compared in full.
TEST(SimOptions, RefusesMistakesWithAMessage) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bench"}, "option --bench needs a value"},
        {{"--time-scale", "-1"}, "--time-scale needs a number of at least 0, not '-1'"},
        {{"--time-scale", "fast"}, "--time-scale needs a number of at least 0, not 'fast'"},
        {{"--time-scale", "inf"}, "--time-scale needs a number of at least 0, not 'inf'"},
        {{"--verbose"}, "unknown option '--verbose'"},
        {{"--state", ""}, "--state needs a folder"},
    };
    for (const auto& [arguments, message] : cases) {
        SimOptions options;
        std::string error;
        EXPECT_FALSE(ParseSimOptions(arguments, &options, &error)) << message;
        EXPECT_EQ(error, message);
    }
}

} // namespace

namespace {

// The folder is made absolute while parsing, so a later change of the current folder cannot move
// it.
TEST(SimOptions, ARelativeStateFolderIsTakenFromTheCurrentFolder) {
    SimOptions options;
    std::string error;
    ASSERT_TRUE(ParseSimOptions({"--state", "images/new"}, &options, &error)) << error;
    EXPECT_TRUE(options.stateDir.is_absolute());
    EXPECT_EQ(options.stateDir, std::filesystem::current_path() / "images/new");
}

// The limit is inclusive: 2147 passes and 2148 does not. Zero is accepted as well.
TEST(SimOptions, TimeScalesWhoseWaitsDoNotFitTheClockAreRefused) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0", true},     {"0.001", true},  {"2147", true},
        {"2148", false}, {"1e308", false}, {"1e9", false},
    };
    for (const auto& [value, accepted] : cases) {
        SimOptions options;
        std::string error;
        EXPECT_EQ(ParseSimOptions({"--time-scale", value}, &options, &error), accepted) << value;
        // The message quotes the value as typed, so "1e9" is not rewritten as a long number.
        if (!accepted) {
            EXPECT_EQ(error, "--time-scale makes the program's waits too long to count: at most "
                             "2147, not '" +
                                 value + "'");
        }
    }
}

TEST(SimOptions, HelpAndVersion) {
    SimOptions options;
    std::string error;
    // Neither request needs any other option for parsing to succeed.
    ASSERT_TRUE(ParseSimOptions({"--version"}, &options, &error)) << error;
    EXPECT_TRUE(options.version);
    ASSERT_TRUE(ParseSimOptions({"-h"}, &options, &error)) << error;
    EXPECT_TRUE(options.help);
}

TEST(SimOptions, TheSimulatedWindowSaysItRunsOnASimulatedMachine) {
    // The fake machine must exist before the dialog is constructed, and it outlives the dialog.
    apptest::FakeMachine machine;
    CTarvoDlg dialog;
    MarkAsSimulated(dialog);
    EXPECT_EQ(dialog.windowTitle(), QString("Halvern Format Utility V2.3 (simulated machine)"));
}

} // namespace
