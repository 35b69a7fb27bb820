// Files the programs write where the caller says (tarvo --diagnose
// --bench-out, the shot step): what is planted at the path is never followed,
// opened or waited on; a regular file there is replaced, not written through.
#include "cli/diagnose.h"
#include "platform/linux/output_file.h"
#include "tests/support/sim_fixture.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Reads through links and gives an empty string for a file that cannot be opened, so comparing the
// result with non-empty text also proves that the file is there.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary that closes at the end of the statement, so the content is in the file
// before the caller goes on. An existing file is truncated.
void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The names in a folder, so that a test sees no temporary file left behind.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator promises no order, and the lists are compared element by element.
    std::sort(names.begin(), names.end());
    return names;
}

// One obstacle at the output path. The folder is passed as well so that a link case can place or
// name its target beside the link.
struct Planted {
    const char* what;
    // Plants something at `path` in `folder`; false when this machine cannot
    // (a device node needs root).
    std::function<bool(const fs::path& folder, const fs::path& path)> plant;
    const char* why; // the start of the refusal
};

TEST(OutputFile, WhatIsPlantedAtThePathIsRefusedAndLeftAsItWas) {
    const std::vector<Planted> cases = {
        {"a link to an existing file",
         [](const fs::path& folder, const fs::path& path) {
             // The target has content of its own, so a write through the link, or a mere
             // truncation, is seen when it is read back.
             WriteText(folder / "victim", "keep me");
             fs::create_symlink(folder / "victim", path);
             return true;
         },
         "is a symbolic link; links are not followed"},
        {"a dangling link",
         [](const fs::path& folder, const fs::path& path) {
             // The target is never made. A writer that followed the link would create it, and the
             // new name would appear in the folder listing.
             fs::create_symlink(folder / "created-through-the-link", path);
             return true;
         },
         "is a symbolic link; links are not followed"},
        {"a FIFO",
         [](const fs::path&, const fs::path& path) { return ::mkfifo(path.c_str(), 0666) == 0; },
         "is a FIFO, not a regular file"},
        {"a device",
         [](const fs::path&, const fs::path& path) {
             return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; // like /dev/null
         },
         "is a device, not a regular file"},
        {"a folder",
         [](const fs::path&, const fs::path& path) { return fs::create_directory(path); },
         "is a folder, not a file"},
    };
    for (const Planted& planted : cases) {
        SCOPED_TRACE(planted.what);
        tarvo_test::TempDir dir;
        const fs::path path = dir.path() / "out.json";
        // A machine that cannot plant this case skips it with a note, and the remaining cases
        // still run.
        if (!planted.plant(dir.path(), path)) {
            std::cout << "skipped: cannot plant " << planted.what << " here\n";
            continue;
        }
        // Taken after planting, so the list already holds the obstacle and any link target. Equal
        // lists afterwards mean that no temporary file stayed and the obstacle was not removed.
        const std::vector<std::string> before = Names(dir.path());
        // A plain open of a FIFO for writing waits for a reader, and none comes here. The time
        // limit shows that the refusal does not wait for one.
        const auto start = std::chrono::steady_clock::now();
        std::string why;
        EXPECT_FALSE(linuxbackend::WriteOutputFile(path, std::string("new content"), &why));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(why.rfind(planted.why, 0), 0u) << why;
        EXPECT_EQ(Names(dir.path()), before) << "something was created or removed";
        // Only the first case makes this file. In the others there is no content to compare.
        if (fs::exists(dir.path() / "victim")) {
            EXPECT_EQ(ReadAll(dir.path() / "victim"), "keep me");
        }
    }
}

TEST(OutputFile, ANewFileIsCreatedAndARegularFileReplacedNotWrittenThrough) {
    tarvo_test::TempDir dir;
    const fs::path path = dir.path() / "out.json";
    std::string why;
    ASSERT_TRUE(linuxbackend::WriteOutputFile(path, std::string("first"), &why)) << why;
    EXPECT_EQ(ReadAll(path), "first");
    struct stat info {};
    // lstat does not follow links, so the next check is about the entry itself and not something
    // it points to.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // 0022 covers the write bits of group and others, 0400 the read bit of the owner.
    EXPECT_EQ(info.st_mode & 0022, 0u) << "writable by others";
    EXPECT_NE(info.st_mode & 0400, 0u);

    // Another name for the same file (a hard link planted beside it) keeps
    // the old content: the file is replaced, not truncated.
    fs::create_hard_link(path, dir.path() / "other-name");
    ASSERT_TRUE(linuxbackend::WriteOutputFile(path, std::string("second"), &why)) << why;
    EXPECT_EQ(ReadAll(path), "second");
    EXPECT_EQ(ReadAll(dir.path() / "other-name"), "first");
    // Two names and no third: the replacement leaves no temporary file behind.
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"other-name", "out.json"}));

    // A relative name is written in the current folder.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_TRUE(linuxbackend::WriteOutputFile("relative.png", std::string("png"), &why)) << why;
    fs::current_path(previous);
    EXPECT_EQ(ReadAll(dir.path() / "relative.png"), "png");

    // A missing parent folder is an error and is not created on the way.
    EXPECT_FALSE(linuxbackend::WriteOutputFile(dir.path() / "no-such-folder" / "x", "x", &why));
    EXPECT_EQ(why.rfind("is in a folder that cannot be opened", 0), 0u) << why;
}

class BenchOut : public tarvo_test::SimFixture {};

TEST_F(BenchOut, APlantedLinkIsRefusedWithTheReasonAndNothingIsWritten) {
    UseDefaultBench();
    tarvo_test::TempDir dir;
    WriteText(dir.path() / "victim", "keep me");
    fs::create_symlink(dir.path() / "victim", dir.path() / "machine.json");
    DiagnoseOptions options;
    options.benchOut = dir.path() / "machine.json";
    std::ostringstream out, errors;
    // The deleter does nothing because the pointer only borrows the fixture's platform. With the
    // default deleter, the last copy to go would delete an object it does not own.
    auto system = std::shared_ptr<platform::Platform>(&simPlatform(), [](platform::Platform*) {});
    EXPECT_EQ(RunDiagnosis(system, options, out, errors), 1);
    // The caller puts "it " before the reason from WriteOutputFile, which is why those reasons
    // start with a verb, as in "is a symbolic link". Changing the form of one breaks the sentence
    // of the other.
    EXPECT_NE(errors.str().find("cannot write the bench file " + options.benchOut->string() +
                                ": it is a symbolic link; links are not followed"),
              std::string::npos)
        << errors.str();
    EXPECT_EQ(ReadAll(dir.path() / "victim"), "keep me");
    // The link must still be a link: replacing it with a regular file would leave the victim
    // intact but would still be a write at a refused path.
    EXPECT_TRUE(fs::is_symlink(dir.path() / "machine.json"));
}

} // namespace
