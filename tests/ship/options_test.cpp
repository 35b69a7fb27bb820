// The command line of tarvo: every option, and the mistakes it refuses.
#include "app/tarvo_options.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/pkexec_start.h"

#include <gtest/gtest.h>

namespace {

// One options object and one error string serve all the parses here, so a value set by one call
// that survives into the next shows up as a failure.
TEST(TarvoOptions, ReadsEveryOption) {
    TarvoOptions options;
    std::string error;
    ASSERT_TRUE(ParseTarvoOptions({"--run", "refresh; close"}, &options, &error)) << error;
    EXPECT_EQ(options.run, std::optional<std::string>("refresh; close"));
    EXPECT_FALSE(options.diagnose);

    ASSERT_TRUE(ParseTarvoOptions({"--diagnose", "--bench-out", "m.json", "--keep-serials"},
                                  &options, &error))
        << error;
    EXPECT_TRUE(options.diagnose);
    EXPECT_EQ(options.benchOut, std::optional<std::filesystem::path>("m.json"));
    EXPECT_TRUE(options.keepSerials);
    // The first parse filled run, so this holds only if a parse clears what the caller's object
    // held before.
    EXPECT_FALSE(options.run);

    // An empty command line is valid. It must also switch off diagnose, which the parse before it
    // turned on.
    ASSERT_TRUE(ParseTarvoOptions({}, &options, &error)) << error;
    EXPECT_FALSE(options.run || options.diagnose || options.help || options.version);
    ASSERT_TRUE(ParseTarvoOptions({"-h"}, &options, &error)) << error;
    EXPECT_TRUE(options.help);
    ASSERT_TRUE(ParseTarvoOptions({"--version"}, &options, &error)) << error;
    EXPECT_TRUE(options.version);
}

TEST(TarvoOptions, RefusesMistakesWithAMessage) {
    // Each argument list is paired with the whole expected message, compared for equality, so a
    // reworded message must be changed here too. The "--bench" case also shows that a shortened
    // "--bench-out" is not accepted.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bench", "x.json"}, "unknown option '--bench'"},
        {{"-q"}, "unknown option '-q'"},
        {{"disk"}, "unexpected argument 'disk'"},
        {{"--run"}, "option --run needs a value"},
        {{"--bench-out", "m.json"}, "--bench-out goes with --diagnose"},
        {{"--diagnose", "--keep-serials"}, "--keep-serials goes with --bench-out"},
        {{"--diagnose", "--bench-out", ""}, "--bench-out needs a file"},
        {{"--diagnose", "--run", "close"}, "--run and --diagnose do not go together"},
    };
    for (const auto& [arguments, message] : cases) {
        TarvoOptions options;
        std::string error;
        EXPECT_FALSE(ParseTarvoOptions(arguments, &options, &error)) << message;
        EXPECT_EQ(error, message);
    }
}

TEST(TarvoOptions, TheScriptedAndFileWritingOptionsAreTheOnesRefusedUnderPkexec) {
    // The second value is the option reported as refused, and an empty one means the command line
    // may run. With both --bench-out and --keep-serials given, --bench-out is the one named.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, ""},
        {{"--diagnose"}, ""},
        {{"--run", "refresh; close"}, "--run"},
        {{"--diagnose", "--bench-out", "m.json"}, "--bench-out"},
        {{"--diagnose", "--bench-out", "m.json", "--keep-serials"}, "--bench-out"},
    };
    for (const auto& [arguments, refused] : cases) {
        TarvoOptions options;
        std::string error;
        // A command line refused under pkexec is still well formed, so parsing must succeed before
        // the separate check looks at the result.
        ASSERT_TRUE(ParseTarvoOptions(arguments, &options, &error)) << error;
        EXPECT_EQ(OptionRefusedThroughPkexec(options), refused) << refused;
    }
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with" and
    // the rest of the message stays free to change.
    EXPECT_EQ(linuxbackend::RefusedThroughPkexec("tarvo", "--run")
                  .rfind("tarvo: --run is not available when started through pkexec", 0),
              0u);
}

TEST(DiskAccess, RootWithoutTheCapabilitiesIsToldWhichOneIsMissing) {
    // The shifts are the Linux capability numbers, 17 for CAP_SYS_RAWIO and 21 for CAP_SYS_ADMIN.
    // A mask with only bit 21 set must therefore be told that CAP_SYS_RAWIO is missing.
    constexpr std::uint64_t kRawio = 1ull << 17;
    constexpr std::uint64_t kAdmin = 1ull << 21;
    struct Case {
        bool root;
        std::uint64_t caps;
        const char* says; // empty: access
    };
    // The capabilities decide access, not the user: both bits without root are enough, while root
    // without them is refused.
    const Case cases[] = {
        {true, kRawio | kAdmin, ""},
        {false, kRawio | kAdmin, ""},
        {false, 0, "Tarvo needs administrator rights to read and format disks."},
        {true, kAdmin, "Tarvo runs as root, but without the capability CAP_SYS_RAWIO,"},
        {true, kRawio, "Tarvo runs as root, but without the capability CAP_SYS_ADMIN,"},
        {true, 0,
         "Tarvo runs as root, but without the capabilities CAP_SYS_ADMIN and "
         "CAP_SYS_RAWIO,"},
    };
    for (const Case& c : cases) {
        const std::string text = linuxbackend::DiskAccessRefusal(c.root, c.caps);
        EXPECT_EQ(text.rfind(c.says, 0), 0u) << text;
        // An empty prefix matches any text, so the check above proves nothing for the access
        // cases. This one demands that the text is empty exactly when access is expected.
        EXPECT_EQ(text.empty(), *c.says == '\0') << text;
        // Telling root to get administrator rights would be no help, so that wording must stay out
        // of root's messages.
        if (c.root) {
            EXPECT_EQ(text.find("administrator rights"), std::string::npos) << text;
        }
    }
}

} // namespace
