/*
 * Checks how the tarvo-bench command line is turned into options, without running a command or
 * opening a device. Each test passes its words through one helper, which builds an argv and hands
 * back the parser's result. That result carries either filled options, an error text, or a help or
 * version flag. A table covers the refusals by matching part of the error, and the other tests pin
 * the accepted values and the defaults for what was left out.
 */
#include "bench/bench_options.h"

#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

using tarvo_bench::Command;
using tarvo_bench::ParseCommandLine;

// Puts the program name in slot 0, as main would receive it, and the given words after it. The
// array is local, but the words are string literals, so pointers to them stay valid after the
// return.
tarvo_bench::ParsedCommandLine Parse(const std::vector<const char*>& args) {
    const char* argv[32] = {"tarvo-bench"};
    std::size_t count = 1;
    for (const char* a : args) {
        // Words beyond the 31 that fit after the program name are dropped silently, so a longer
        // case would be parsed cut short.
        if (count < std::size(argv)) {
            argv[count++] = a;
        }
    }
    // The count includes the program name: {"verify"} gives 2.
    return ParseCommandLine(static_cast<int>(count), argv);
}

struct Refused {
    std::vector<const char*> args;
    const char* why; // part of the message
};

TEST(BenchOptions, RefusesCommandLinesThatDoNotSayOneThing) {
    // The sector counts sit just outside the accepted range: 0 is one below the minimum and
    // 4294967296 one above the maximum. For --runs, 0 gets the range message, while -3 is already
    // refused as not being a whole number.
    const std::vector<Refused> cases = {
        {{"erase", "--device", "/dev/loop0"}, "unknown command"},
        {{"verify"}, "verify needs --device"},
        {{"verify", "--device", "/dev/loop0", "--compare"}, "verify takes only"},
        {{"verify", "--device", "/dev/loop0", "--full"}, "verify takes only"},
        {{"verify", "--device", "/dev/loop0", "--sectors", "100000"}, "verify takes only"},
        {{"format", "--device", "/dev/loop0", "--sectors", "100000"}, "whole device"},
        {{"format", "--device", "/dev/loop0", "--image", "x.img"}, "whole device"},
        {{"format", "--device"}, "needs a value"},
        {{"format", "--device", ""}, "needs a loop device"},
        {{"format", "--device", "/dev/loop0", "--runs", "0"}, "--runs is 1 to 1000"},
        {{"format", "--device", "/dev/loop0", "--runs", "-3"}, "whole number"},
        {{"format", "--device", "/dev/loop0", "--fs", "exFAT"}, "FAT32 or NTFS"},
        {{"format", "--device", "/dev/loop0", "--bogus"}, "unknown option"},
        {{"format", "--sectors", "100000", "--start", "64", "--sector-bytes", "512", "--fs",
          "FAT32", "--emulator-bench", "vm.json"},
         "goes with --device"},
        {{"verify", "--device", "/dev/sdb", "--emulator-bench", "vm.json"}, "verify takes only"},
        {{"format", "--device", "/dev/sdb", "--emulator-bench", ""}, "needs the bench file"},
        {{"format", "--sectors", "100000", "--start", "64", "--fs", "FAT32"}, "format needs"},
        {{"format", "--sectors", "0", "--start", "64", "--sector-bytes", "512", "--fs", "FAT32"},
         "1 to 4294967295"},
        {{"format", "--sectors", "4294967296", "--start", "64", "--sector-bytes", "512", "--fs",
          "FAT32"},
         "1 to 4294967295"},
        {{"format", "--sectors", "100000", "--start", "64", "--sector-bytes", "1024", "--fs",
          "FAT32"},
         "512 or 4096"},
    };
    for (const Refused& c : cases) {
        const auto parsed = Parse(c.args);
        std::string line;
        // Joins the words again so that a failure names the row it came from.
        for (const char* a : c.args) {
            line += std::string(a) + " ";
        }
        // EXPECT rather than ASSERT, so one bad row does not hide the rows after it.
        EXPECT_FALSE(parsed.options.has_value()) << line;
        EXPECT_NE(parsed.error.find(c.why), std::string::npos) << line << "-> " << parsed.error;
    }
}

TEST(BenchOptions, ReadsTheThreeForms) {
    {
        // 3907029168 is above 2147483647, the largest signed 32-bit value, yet within the
        // 4294967295 limit, so a signed 32-bit parse would show up here.
        const auto parsed =
            Parse({"format", "--sectors", "3907029168", "--start", "64", "--sector-bytes", "4096",
                   "--fs", "NTFS", "--full", "--compare"});
        // Stops the test here when parsing failed, since the next line dereferences the optional.
        ASSERT_TRUE(parsed.options) << parsed.error;
        const auto& o = *parsed.options;
        EXPECT_EQ(o.command, Command::Format);
        EXPECT_FALSE(o.device);
        EXPECT_EQ(o.sectors, 3907029168u);
        EXPECT_EQ(o.start, 64u);
        EXPECT_EQ(o.sectorBytes, 4096u);
        EXPECT_FALSE(o.fat32);
        EXPECT_TRUE(o.full);
        EXPECT_EQ(o.runs, 5); // --compare without --runs
    }
    {
        const auto parsed = Parse({"format", "--device", "/dev/loop7", "--runs", "3"});
        ASSERT_TRUE(parsed.options) << parsed.error;
        EXPECT_EQ(parsed.options->device, "/dev/loop7");
        EXPECT_TRUE(parsed.options->fat32); // FAT32 unless --fs says otherwise
        EXPECT_FALSE(parsed.options->compare);
        EXPECT_EQ(parsed.options->runs, 3);
    }
    {
        const auto parsed = Parse({"format", "--device", "/dev/loop7"});
        ASSERT_TRUE(parsed.options) << parsed.error;
        // With neither --runs nor --compare, a single run is the default.
        EXPECT_EQ(parsed.options->runs, 1);
    }
    {
        const auto parsed =
            Parse({"format", "--device", "/dev/sdb", "--emulator-bench", "vm.json", "--compare"});
        ASSERT_TRUE(parsed.options) << parsed.error;
        EXPECT_EQ(parsed.options->device, "/dev/sdb");
        EXPECT_EQ(parsed.options->emulatorBench, "vm.json");
        // The default of 5 that comes with --compare holds for a device as well as for a described
        // geometry.
        EXPECT_EQ(parsed.options->runs, 5);
    }
    {
        const auto parsed = Parse({"verify", "--device", "/dev/loop2"});
        ASSERT_TRUE(parsed.options) << parsed.error;
        EXPECT_EQ(parsed.options->command, Command::Verify);
        EXPECT_EQ(parsed.options->runs, 5); // always compared with dd
    }
}

TEST(BenchOptions, HelpAndVersionAloneAreAnsweredAndNotTakenForACommand) {
    EXPECT_TRUE(Parse({"--help"}).help);
    EXPECT_TRUE(Parse({"-h"}).help);
    EXPECT_TRUE(Parse({"--version"}).version);
    // Help leaves the options empty, so a caller has to look at the flag before using them.
    EXPECT_FALSE(Parse({"--help"}).options);
    // Anything after them is a mistake like any unknown command.
    const auto mixed = Parse({"--help", "format"});
    EXPECT_FALSE(mixed.help);
    EXPECT_FALSE(mixed.options);
    EXPECT_NE(mixed.error.find("unknown command"), std::string::npos) << mixed.error;
}

} // namespace
