// The device emulator's command line, run as a program: --help on standard
// output with status 0, --version like the other programs, and mistakes with
// the usage on standard error and status 2.

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs the emulator program as a child process for each row of a table and compares its exit
// status, standard output and standard error with the row. RunEmulator points the child's output
// at two files in the test's temporary folder, waits for the child, and returns what Slurp reads
// back as a ProgramRun. A last run takes the help text and looks for the option names in it.
extern char** environ;

namespace {

struct ProgramRun {
    // Stays -1 when the program could not be started or was ended by a signal, so such a run
    // matches no status in the table.
    int status = -1;
    std::string out;
    std::string err;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The output files have fixed names, so runs must follow one another: each is waited for, read and
// removed before the next starts.
ProgramRun RunEmulator(const std::vector<std::string>& arguments) {
    const std::string folder = testing::TempDir();
    const std::string outPath = folder + "/emu-cli.out";
    const std::string errPath = folder + "/emu-cli.err";
    std::vector<std::string> argv{TARVO_USB_EMU_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    // The pointers lead into the strings of argv, which must therefore stay unchanged until the
    // spawn. The list ends with a null pointer, as exec requires.
    for (std::string& a : argv) {
        pointers.push_back(a.data());
    }
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // An empty standard input: a program that tried to read would meet the end of file instead of
    // waiting on the test's own input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    ProgramRun run;
    pid_t pid = 0;
    if (posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) == 0) {
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            run.status = WEXITSTATUS(status);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = Slurp(outPath);
    run.err = Slurp(errPath);
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return run;
}

struct CommandLineCase {
    std::vector<std::string> arguments;
    int status;
    std::string out; // the start of standard output ("" for none)
    std::string err; // a part of standard error ("" for none)
};

TEST(EmulatorCommandLine, AnswersHelpVersionAndMistakes) {
    const std::string usage = "usage: tarvo-usb-emu --bench FILE";
    const std::vector<CommandLineCase> cases = {
        {{"--help"}, 0, "tarvo-usb-emu serves", ""},
        {{"-h"}, 0, "tarvo-usb-emu serves", ""},
        {{"--version"}, 0, "tarvo-usb-emu " TARVO_VERSION "\n", ""},
        {{"-v"}, 0, "tarvo-usb-emu " TARVO_VERSION "\n", ""},
        {{"--bench", "b.json", "--help"}, 0, "tarvo-usb-emu serves", ""},
        {{"--frobnicate"}, 2, "", "tarvo-usb-emu: unknown option '--frobnicate'\n" + usage},
        {{"bench.json"}, 2, "", "unexpected argument 'bench.json'\n" + usage},
        {{"--bench"}, 2, "", "option --bench needs a value\n" + usage},
        {{}, 2, "", "--bench is needed\n" + usage},
        {{"--bench", "b.json", "--qemu-args"}, 2, "", "--sockets is needed\n" + usage},
        {{"--bench", "b.json", "--sockets", "s"}, 2, "", "--state is needed"},
    };
    for (const CommandLineCase& c : cases) {
        std::string shown;
        for (const std::string& a : c.arguments) {
            shown += " " + a;
        }
        const ProgramRun run = RunEmulator(c.arguments);
        EXPECT_EQ(run.status, c.status) << shown;
        // An empty expectation is a check too: the stream must hold nothing. The prefix comparison
        // below would pass on any output, since a prefix of length 0 is always "".
        if (c.out.empty()) {
            EXPECT_EQ(run.out, "") << shown;
        } else {
            EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << shown;
        }
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "") << shown;
        } else {
            // The message is searched for anywhere, so a row may leave out the program's name in
            // front of it.
            EXPECT_NE(run.err.find(c.err), std::string::npos) << shown << ": " << run.err;
        }
    }
    // The help holds the usage and every option the man page lists.
    const std::string help = RunEmulator({"--help"}).out;
    for (const char* part : {"usage: tarvo-usb-emu", "--bench FILE", "--state DIR", "--sockets DIR",
                             "--log FILE", "--stay", "--qemu-args", "--help", "--version"}) {
        EXPECT_NE(help.find(part), std::string::npos) << part;
    }
}

} // namespace
