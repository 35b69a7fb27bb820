// tarvo-bench on a simulated bench kept at --image: every run of one
// invocation formats the same image, each after the previous one's machine
// has let it go.

#include "tests/bench/run_program.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using bench_test::ReadFile;
using bench_test::RunProgram;

class Folder {
public:
    Folder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/image-bench-XXXXXX";
        if (char* made = ::mkdtemp(pattern.data())) {
            path_ = made;
        }
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(ImageBench, RunsOfOneInvocationShareTheImage) {
    Folder folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path image = folder.path() / "kept.img";
    for (const char* fs : {"FAT32", "NTFS"}) {
        SCOPED_TRACE(fs);
        const fs::path out = folder.path() / "bench.out";
        // 256 MiB at sector 2048: two runs of ours, each with the peer after it.
        const int status = RunProgram({TARVO_BENCH_PROGRAM, "format", "--sectors", "524288",
                                       "--start", "2048", "--sector-bytes", "512", "--fs", fs,
                                       "--image", image.string(), "--compare", "--runs", "2"},
                                      out);
        const std::string said = ReadFile(out);
        EXPECT_EQ(status, 0) << said;
        EXPECT_EQ(said.find("in use by process"), std::string::npos) << said;
        EXPECT_NE(said.find("outcome: success"), std::string::npos) << said;
        EXPECT_TRUE(fs::is_regular_file(image)) << "the image is kept";
    }
}

} // namespace
