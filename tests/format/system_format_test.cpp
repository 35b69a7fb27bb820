// The system format's side of the format library: the callback commands,
// the drive types it formats, and a library that never sends its done
// command.

#include "fake_platform.h"
#include "format/format_runs.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using format_test::FakePlatform;

// A library that replays a script of callback commands.
class ScriptedLibrary final : public platform::FormatLibrary {
public:
    // Owns copies of the text arguments, because the string views FormatEx receives need not
    // outlive the call, while the tests read them after the run has returned.
    struct Call {
        std::string rootPath;
        platform::MediaType media;
        std::string fileSystem;
        std::string label;
        bool quick;
        std::uint32_t clusterSize;
    };
    // Runs inside FormatEx, on the caller's thread. Left empty, FormatEx returns without sending a
    // single command.
    std::function<void(platform::FormatCallback)> script;
    std::vector<Call> calls;

    void FormatEx(std::string_view rootPath, platform::MediaType media, std::string_view fileSystem,
                  std::string_view label, bool quick, std::uint32_t clusterSize,
                  platform::FormatCallback callback) override {
        calls.push_back({std::string(rootPath), media, std::string(fileSystem), std::string(label),
                         quick, clusterSize});
        if (script) {
            script(callback);
        }
    }
};

// Passes the address of its own parameter, so the pointer is good only until the callback returns
// and the receiver has to read the number at once.
void Percent(platform::FormatCallback callback, std::uint32_t value) {
    callback(platform::kFormatProgress, 0, &value);
}
void Notice(platform::FormatCallback callback) {
    callback(platform::kFormatStructureProgress, 0, nullptr);
}
void Done(platform::FormatCallback callback, bool ok) {
    std::uint8_t flag = ok ? 1 : 0;
    callback(platform::kFormatDone, 0, &flag);
}

// The library is the same object the fake holds, so a script set here is the one the run plays.
struct Setup {
    FakePlatform& fake;
    std::shared_ptr<ScriptedLibrary> library;
};

// Each call makes a new library with an empty call list, so a test that installs in a loop can
// expect exactly one recorded call per pass.
Setup Install(platform::DriveType type = platform::DriveType::Fixed) {
    FakePlatform& fake = format_test::InstallFakePlatform();
    auto library = std::make_shared<ScriptedLibrary>();
    fake.systemFake.library = library;
    fake.storageFake.driveType = type;
    return {fake, library};
}

TEST(SystemFormat, HandsTheLibraryTheSevenArguments) {
    for (const auto& [type, media] :
         {std::pair{platform::DriveType::Fixed, platform::MediaType::Fixed},
          std::pair{platform::DriveType::Removable, platform::MediaType::Removable}}) {
        auto [fake, library] = Install(type);
        library->script = [](platform::FormatCallback cb) { Done(cb, true); };
        EXPECT_EQ(run_system_format('G', false), 1);
        ASSERT_EQ(library->calls.size(), 1u);
        const auto& call = library->calls[0];
        EXPECT_EQ(call.rootPath, "G:\\");
        EXPECT_EQ(call.media, media);
        EXPECT_EQ(call.fileSystem, "NTFS");
        EXPECT_EQ(call.label, "");
        EXPECT_FALSE(call.quick);
        EXPECT_EQ(call.clusterSize, 4096u);
    }
}

TEST(SystemFormat, QuickFormatAddsFivePerNoticeFullFormatShowsPercentages) {
    {
        auto [fake, library] = Install();
        // Four notices of 5 make 20, and the done command must leave that sum standing, as it is
        // read after the run.
        library->script = [](platform::FormatCallback cb) {
            for (int i = 0; i < 4; ++i) {
                Notice(cb);
            }
            Done(cb, true);
        };
        EXPECT_EQ(run_system_format('E', true), 1);
        EXPECT_EQ(g_nFormatPercent, 20);
    }
    {
        auto [fake, library] = Install();
        std::vector<int> seen;
        library->script = [&seen](platform::FormatCallback cb) {
            // Sampled inside the script, because only the last value survives the run. If a notice
            // still added 5, the list would read 5, 42, 69.
            for (const std::uint32_t p : {0u, 37u, 64u}) {
                Percent(cb, p);
                Notice(cb); // changes nothing in a full format
                seen.push_back(g_nFormatPercent);
            }
            Done(cb, true);
        };
        EXPECT_EQ(run_system_format('E', false), 1);
        EXPECT_EQ(seen, (std::vector<int>{0, 37, 64}));
    }
}

TEST(SystemFormat, TheDoneCommandDecides) {
    auto [fake, library] = Install();
    // Reaching 100 percent is not success: the failure flag that follows still makes the run
    // return 0.
    library->script = [](platform::FormatCallback cb) {
        Percent(cb, 100);
        Done(cb, false);
    };
    EXPECT_EQ(run_system_format('E', false), 0);
    EXPECT_FALSE(g_bFormatBusy);
}

// The run ends when FormatEx has returned without a done command: a grace of
// polls for a late done from another thread, then failure.
TEST(SystemFormat, LibraryReturningWithoutDoneFails) {
    auto [fake, library] = Install();
    library->script = [](platform::FormatCallback cb) { Percent(cb, 100); };
    EXPECT_EQ(run_system_format('E', false), 0);
    // No done command arrives to clear the busy flag here, so the run has to clear it on its way
    // out.
    EXPECT_FALSE(g_bFormatBusy);
    EXPECT_EQ(fake.systemFake.sleptMs, 5000u) << "fifty polls of 100 ms";
}

TEST(SystemFormat, OtherDriveTypesAndAMissingLibraryFormatNothing) {
    for (const auto type :
         {platform::DriveType::CdRom, platform::DriveType::Remote, platform::DriveType::Unknown,
          platform::DriveType::NoRootDir, platform::DriveType::RamDisk}) {
        auto [fake, library] = Install(type);
        EXPECT_EQ(run_system_format('E', true), 0);
        EXPECT_TRUE(library->calls.empty());
    }
    FakePlatform& fake = format_test::InstallFakePlatform();
    // The run has to notice the null library and return 0 instead of calling FormatEx through it.
    fake.systemFake.library = nullptr;
    EXPECT_EQ(run_system_format('E', true), 0);
}

TEST(SystemFormat, CallbackIgnoresOtherCommandsAndAlwaysAnswersTrue) {
    // No run is active: the globals are set by hand to values that an unwanted write would change,
    // such as 99 from the argument replacing 7.
    g_nFormatPercent = 7;
    g_bFormatBusy = true;
    std::uint32_t value = 99;
    EXPECT_TRUE(format_callback(3, 0, &value));
    EXPECT_TRUE(format_callback(12, 0, nullptr));
    EXPECT_EQ(g_nFormatPercent, 7);
    EXPECT_TRUE(g_bFormatBusy);
    // A null argument must not be read as a flag. The answer is still true, so the return value
    // says nothing about whether the format succeeded.
    EXPECT_TRUE(format_callback(platform::kFormatDone, 0, nullptr)); // no flag: failure
    EXPECT_FALSE(g_bFormatBusy);
    EXPECT_FALSE(g_bFormatResult);
}

} // namespace
