// The command line of tarvo: every option, and the mistakes it refuses.
#include "app/tarvo_options.h"

#include <gtest/gtest.h>

namespace {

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
    EXPECT_FALSE(options.run);

    ASSERT_TRUE(ParseTarvoOptions({}, &options, &error)) << error;
    EXPECT_FALSE(options.run || options.diagnose || options.help || options.version);
    ASSERT_TRUE(ParseTarvoOptions({"-h"}, &options, &error)) << error;
    EXPECT_TRUE(options.help);
    ASSERT_TRUE(ParseTarvoOptions({"--version"}, &options, &error)) << error;
    EXPECT_TRUE(options.version);
}

TEST(TarvoOptions, RefusesMistakesWithAMessage) {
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

} // namespace
