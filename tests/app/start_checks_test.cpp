// Start's own boxes before the format warning: a drive that reports
// problems, a disk written with the other logical sector size; and a healthy
// disk whose Start shows the warning alone.
#include "app/start_checks.h"
#include "app/tarvo_dlg.h"
#include "job_fixture.h"

#include <fstream>

namespace apptest {
namespace {

// Runs Start on a simulated FAT32 disk and compares the boxes it shows, in order, with the state
// of the disk. OpenDisk builds the disk from a SMART report and an optional image, then picks
// device and file system; each test picks the drive itself. Where the format should go through,
// RunJobToIdle drives it to the end. Where an answer cancels it, OnStart is called directly and
// the partition entry is compared with its earlier value. Tests with several rounds call TearDown
// between them.
constexpr const char* kHealthy = R"({"status":"passed","attributes":[
    {"id":5,"current":100,"worst":100,"threshold":36,"raw":0},
    {"id":9,"current":90,"worst":90,"raw":1200},
    {"id":194,"current":64,"worst":50,"raw":36},
    {"id":197,"current":100,"worst":100,"raw":0},
    {"id":198,"current":100,"worst":100,"raw":0}]})";

// Attribute 5 has fallen to 20, below its threshold of 36, which accounts for the threshold line
// in the box. The raw values 1900, 24 and 7 are the counts the box must quote.
constexpr const char* kFailing = R"({"status":"failing","attributes":[
    {"id":5,"current":20,"worst":20,"threshold":36,"raw":1900},
    {"id":197,"current":100,"worst":100,"raw":24},
    {"id":198,"current":100,"worst":100,"raw":7}]})";

// The overall status is passed and attribute 5 is well above its threshold, so the three pending
// sectors alone must be enough to bring up the box.
constexpr const char* kPendingOnly = R"({"status":"passed","attributes":[
    {"id":5,"current":100,"worst":100,"threshold":36,"raw":0},
    {"id":197,"current":100,"worst":100,"raw":3}]})";

// The second line is part of the test because the program's opening box also begins with
// "WARNING:".
bool IsWarning(const std::string& text) {
    return text.rfind("WARNING:\nFormatting", 0) == 0;
}

class StartChecksTest : public JobTest {
protected:
    // One FAT32-ready vendor disk whose drive answers SMART with `smart`.
    void OpenDisk(const std::string& smart, const std::string& image = "",
                  std::uint32_t sectorBytes = 512) {
        BenchDisk disk = VendorDisk("target", 2048, "0x0C", sectorBytes);
        disk.smart = smart;
        disk.image = image;
        Open({disk}, R"("letterDelayMs":0,)");
        // A failed ASSERT inside Open leaves only Open. This check stops OpenDisk as well, and
        // callers repeat it for the same reason.
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(Devices(), QStringList({"0: Portable Drive"}));
        ChooseDevice("0: Portable Drive");
        ChooseFileSystem("FAT32");
    }
};

TEST_F(StartChecksTest, AHealthyConsistentDiskShowsTheWarningAlone) {
    for (const char* smart : {kHealthy, ""}) {
        SCOPED_TRACE(smart);
        OpenDisk(smart);
        ASSERT_FALSE(HasFatalFailure());
        ChooseDrive("C:");
        ASSERT_TRUE(RunJobToIdle());
        const std::vector<std::string> texts = BoxTexts();
        ASSERT_FALSE(texts.empty());
        EXPECT_TRUE(IsWarning(texts[0])) << texts[0];
        EXPECT_EQ(JobBoxes(), std::vector<std::string>{});
        EXPECT_EQ(statuses.back(), QString("Format Success!"));
        // Ends this round so that the next OpenDisk starts afresh. gtest calls TearDown again
        // after the test body, so it has to tolerate a repeated call.
        TearDown();
    }
}

// Each report is tried twice on a newly opened disk, once accepting the box and once refusing it,
// because a finished format would spoil the comparison of the partition entry.
TEST_F(StartChecksTest, ADriveThatReportsProblemsHasABoxBeforeTheWarning) {
    struct Case {
        const char* name;
        const char* smart;
        std::vector<const char*> named; // what the box says
        bool thresholdLine;
    };
    const Case cases[] = {
        {"threshold exceeded",
         kFailing,
         {"Pending sectors: 24\n", "Offline uncorrectable sectors: 7\n",
          "Reallocated sectors: 1900\n"},
         true},
        {"pending sectors only",
         kPendingOnly,
         {"Pending sectors: 3\n", "Reallocated sectors: 0\n"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // OK: the usual warning follows, and the job runs.
        OpenDisk(c.smart);
        ASSERT_FALSE(HasFatalFailure());
        ChooseDrive("C:");
        // The first OK answers the box about the drive, the second the format warning; their order
        // in the queue is the order of the boxes.
        jobBoxes->QueueAnswer(platform::BoxAnswer::Ok);
        jobBoxes->QueueAnswer(platform::BoxAnswer::Ok);
        ASSERT_TRUE(RunJobToIdle());
        std::vector<std::string> texts = BoxTexts();
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[0].rfind("This drive reports problems of its own.\n", 0), 0u) << texts[0];
        for (const char* line : c.named) {
            EXPECT_NE(texts[0].find(line), std::string::npos) << line;
        }
        // Comparing two booleans checks both directions: the threshold line must appear for the
        // failing drive and be absent for the one with pending sectors only.
        EXPECT_EQ(texts[0].find("threshold exceeded") != std::string::npos, c.thresholdLine);
        EXPECT_TRUE(IsWarning(texts[1]));
        EXPECT_EQ(statuses.back(), QString("Format Success!"));
        TearDown();

        // Cancel: no warning, no job, nothing written.
        OpenDisk(c.smart);
        ASSERT_FALSE(HasFatalFailure());
        ChooseDrive("Whole Hard Disk");
        const auto entryBefore = MbrEntry("target", 0);
        jobBoxes->QueueAnswer(platform::BoxAnswer::Cancel);
        // Clears what opening the disk reported, so the list stays empty only if Start itself sets
        // no status.
        statuses.clear();
        dialog->OnStart();
        texts = BoxTexts();
        // Exactly one box means that Cancel ended Start before the warning.
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_FALSE(IsWarning(texts[0]));
        EXPECT_EQ(dialog->m_bRunning.load(), 0);
        EXPECT_TRUE(statuses.isEmpty());
        EXPECT_EQ(MbrEntry("target", 0), entryBefore);
        // The controls must be usable again, not left as they are during a job.
        EXPECT_TRUE(dialog->m_cbDevice->isEnabled());
        TearDown();
    }
}

// Stores the lowest byte first, as MBR fields require: 256 becomes 00 01 00 00. Four bytes must be
// available from `at` on.
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// A 1 GiB image as an enclosure with 4096-byte sectors leaves it: an MBR
// whose entry counts in 4096-byte sectors, and a FAT32 boot sector that says
// 4096 bytes per sector at the entry's start.
void WriteImageFrom4096(const std::filesystem::path& path) {
    std::vector<std::uint8_t> mbr(512, 0);
    // The first partition entry starts at byte 446. Its type is at offset 4, its first sector at 8
    // and its sector count at 12.
    mbr[446 + 4] = 0x0C;
    Put32(mbr, 446 + 8, 256);
    // 262144 sectors of 4096 bytes make 1 GiB, and the entry covers all but the first 256. Read as
    // 512-byte sectors, the same start would point to 128 KiB, where the image holds only zeros.
    Put32(mbr, 446 + 12, 262144 - 256);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    std::vector<std::uint8_t> boot(512, 0);
    boot[0] = 0xEB;
    boot[1] = 0x58;
    boot[2] = 0x90;
    boot[11] = 0x00; // 4096 bytes per sector
    // The field is little-endian, so 00 10 reads as 0x1000, which is 4096.
    boot[12] = 0x10;
    boot[13] = 8;
    boot[14] = 32;
    boot[16] = 2;
    boot[21] = 0xF8;
    boot[510] = 0x55;
    boot[511] = 0xAA;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(mbr.data()), 512);
    // 256 x 4096 is 1 MiB, the place the entry means when counted in 4096-byte sectors. Seeking
    // past the end leaves the gap as zeros.
    out.seekp(256 * 4096);
    out.write(reinterpret_cast<const char*>(boot.data()), 512);
    // One byte at the last position gives the file its full length of 1 GiB without writing the
    // space between.
    out.seekp(1024ll * 1024 * 1024 - 1);
    out.put('\0');
}

TEST_F(StartChecksTest, ADiskWrittenWithTheOtherSectorSizeHasABoxNamingIt) {
    tarvo_test::TempDir images;
    const std::filesystem::path image = images.path() / "moved.img";
    WriteImageFrom4096(image);
    const std::string expected =
        "This disk was written with 4096-byte sectors; this enclosure presents 512-byte sectors.\n"
        "volume 1 was written with 4096-byte sectors: its data is intact; read it through an "
        "enclosure with 4096-byte sectors.\n";

    // The healthy report rules out the other box, and the default of 512 bytes per sector supplies
    // the mismatch with the image.
    OpenDisk(kHealthy, image.string());
    ASSERT_FALSE(HasFatalFailure());
    ChooseDrive("Whole Hard Disk");
    const auto entryBefore = MbrEntry("target", 0);
    jobBoxes->QueueAnswer(platform::BoxAnswer::Cancel);
    dialog->OnStart();
    std::vector<std::string> texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind(expected, 0), 0u) << texts[0];
    EXPECT_EQ(dialog->m_bRunning.load(), 0);
    EXPECT_EQ(MbrEntry("target", 0), entryBefore); // nothing written
    // The first session has to end before the same image is opened again.
    TearDown();

    // OK goes on to the warning; Cancel there ends Start as it always did.
    OpenDisk(kHealthy, image.string());
    ASSERT_FALSE(HasFatalFailure());
    ChooseDrive("Whole Hard Disk");
    jobBoxes->QueueAnswer(platform::BoxAnswer::Ok);
    jobBoxes->QueueAnswer(platform::BoxAnswer::Cancel);
    dialog->OnStart();
    texts = BoxTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(IsWarning(texts[1]));
    EXPECT_EQ(dialog->m_bRunning.load(), 0);
    // The numbers are those written into the image, still counted in 4096-byte sectors, so neither
    // opening nor cancelling converted the entry.
    EXPECT_EQ(MbrEntry("target", 0), std::make_pair(256u, 262144u - 256u));
}

TEST(StartCheckTexts, CountChangeForTheBadRangesReport) {
    smart::HealthReport before;
    before.reallocatedSectors = 3;
    before.pendingSectors = 8;
    smart::HealthReport after;
    // The later report sets only the reallocated count. Pending sectors, known before, must then
    // read "not known after", and a count absent from both reports gets no line.
    after.reallocatedSectors = 11;
    EXPECT_EQ(smart::DescribeCountChange(before, after),
              "The drive's own counts, before the format and after it:\n"
              "reallocated sectors: 3 before, 11 after\n"
              "pending sectors: 8 before, not known after\n");
    EXPECT_EQ(smart::DescribeCountChange(std::nullopt, std::nullopt), "");
    // A report without any counts is treated like a missing one and yields no heading either.
    EXPECT_EQ(smart::DescribeCountChange(smart::HealthReport{}, std::nullopt), "");
}

} // namespace
} // namespace apptest
