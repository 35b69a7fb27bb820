// tarvo-sim's command line on the simulated machine: list and its JSON
// schema, each refusal of format, the cluster-size edges, a full format that
// finds unreadable sectors, Ctrl-C / SIGTERM in each phase of a job, and
// health.
#include "tests/format/tool_checks.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// The bench paths start from the source folder compiled in as TARVO_SOURCE_DIR, so the tests find
// them from whatever working directory they are started in.
const std::string kCliBench = std::string(TARVO_SOURCE_DIR) + "/tests/cli/benches/cli.json";
const std::string kHealthBench = std::string(TARVO_SOURCE_DIR) + "/tests/cli/benches/health.json";
// Ends in a slash because the tests append a bare file name, such as "failing-disk.json", straight
// to it.
const std::string kBenches = std::string(TARVO_SOURCE_DIR) + "/tests/benches/";

// What one finished run left behind. The order of the members matters: Run fills them by position,
// so swapping out and errors would silently swap the two streams. An exitCode of -1 means the
// program did not exit normally.
struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string errors;
};

// The subset of JSON Schema that the docs' schemas use: type (one
// or a list), required, properties, additionalProperties false, items,
// pattern, enum. Appends one line per violation.
void CheckAgainstSchema(const json& value, const json& schema, const std::string& where,
                        std::vector<std::string>& problems) {
    // A schema without "type" skips this block and is judged by its other keywords alone.
    if (schema.contains("type")) {
        // A single type name is wrapped in an array, so "string" and ["string", "null"] go through
        // the same loop below.
        const json types =
            schema["type"].is_array() ? schema["type"] : json::array({schema["type"]});
        bool fits = false;
        for (const auto& type : types) {
            const std::string t = type.get<std::string>();
            // One matching name is enough: with ["integer", "null"] both 31 and null fit. A type
            // name that is not in this chain fits no value, so a schema that starts using another
            // one (such as "number") needs a line here first.
            fits = fits || (t == "object" && value.is_object()) ||
                   (t == "array" && value.is_array()) || (t == "string" && value.is_string()) ||
                   (t == "integer" && value.is_number_integer()) ||
                   (t == "boolean" && value.is_boolean()) || (t == "null" && value.is_null());
        }
        if (!fits) {
            problems.push_back(where + ": " + value.dump() + " is not " + types.dump());
            // A value of the wrong type gets this one line and nothing more. The checks further
            // down would only add follow-on complaints about the same mistake.
            return;
        }
    }
    if (value.is_object()) {
        // The keyword is looked up with contains() before it is read, because nlohmann's
        // operator[] on a const object must not be given a missing key. A schema without
        // "required" yields an empty array and the loop does nothing.
        const json required = schema.contains("required") ? schema["required"] : json::array();
        for (const auto& name : required) {
            if (!value.contains(name.get<std::string>())) {
                problems.push_back(where + ": missing " + name.get<std::string>());
            }
        }
        // An empty object stands in for missing "properties", so in the loop below each member
        // counts as undeclared and is accepted or reported by additionalProperties alone.
        const json properties =
            schema.contains("properties") ? schema["properties"] : json::object();
        for (const auto& [name, member] : value.items()) {
            if (properties.contains(name)) {
                // The path grows by one step for each level of recursion: the member "disks" of
                // the root gives "/disks", its first element "/disks/0". Problems from all levels
                // land in the same vector, in the order they are met.
                CheckAgainstSchema(member, properties[name], where + "/" + name, problems);
            } else if (schema.contains("additionalProperties") &&
                       schema["additionalProperties"].dump() == "false") {
                // Reached only when additionalProperties is the literal false. A schema that is
                // silent about it, or gives a subschema there, lets undeclared members through
                // unchecked.
                problems.push_back(where + ": unexpected member " + name);
            }
        }
    }
    // One schema serves for all the elements, and an empty array passes. The element's index
    // becomes part of the path in the message.
    if (value.is_array() && schema.contains("items")) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            CheckAgainstSchema(value[i], schema["items"], where + "/" + std::to_string(i),
                               problems);
        }
    }
    // regex_search finds the pattern anywhere in the string, which is also how JSON Schema reads
    // it; a pattern that must cover the whole string has to carry its own ^ and $.
    if (value.is_string() && schema.contains("pattern") &&
        !std::regex_search(value.get<std::string>(),
                           std::regex(schema["pattern"].get<std::string>()))) {
        problems.push_back(where + ": " + value.dump() + " does not match the pattern");
    }
    // The enum applies on top of the type: where a type list allows null, an enum in the same
    // schema must contain null too, or a null value is still reported here.
    if (schema.contains("enum") &&
        std::find(schema["enum"].begin(), schema["enum"].end(), value) == schema["enum"].end()) {
        problems.push_back(where + ": " + value.dump() + " is not one of " + schema["enum"].dump());
    }
}

// Runs the real programs as child processes, each test in a temporary folder of its own. Within
// one test the calls share that folder's simulated disks, so what one call writes the next one
// sees; several tests depend on this to check a format with a later list or health call. Nothing
// carries over from one test to another.
class CliProgram : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no program is started with
    // paths built on a folder that could not be made.
    void SetUp() override { ASSERT_TRUE(root.isValid()); }

    // The folder handed to --state. The tests also open the disk images in it directly, for
    // example small.img.
    std::string State() const { return root.filePath("state").toStdString(); }

    // The caller's environment with its desktop session and pkexec traces taken out, so the
    // outcome does not depend on how the tests were started. A test that wants one of these
    // variables adds it to the returned copy, as the pkexec test does with PKEXEC_UID.
    QProcessEnvironment Environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "PKEXEC_UID"}) {
            environment.remove(name);
        }
        // HOME and XDG_STATE_HOME point into the temporary folder, so files the program keeps
        // under them do not touch those of the user who runs the tests.
        environment.insert("HOME", root.filePath("home"));
        environment.insert("XDG_STATE_HOME", root.filePath("xdg-state"));
        return environment;
    }

    // tarvo-sim with `bench` ("" for the built-in one), the test's state
    // folder, the time scale, then `arguments` (the subcommand and its own).
    QStringList SimArguments(const std::string& bench, const std::string& timeScale,
                             const std::vector<std::string>& arguments) const {
        // The options for the simulation come before the subcommand; the subcommand and its own
        // options follow unchanged. StopInEachPhase uses this list directly, the other tests reach
        // it through Sim.
        QStringList list;
        if (!bench.empty()) {
            list << "--bench" << QString::fromStdString(bench);
        }
        list << "--state" << QString::fromStdString(State()) << "--time-scale"
             << QString::fromStdString(timeScale);
        for (const std::string& argument : arguments) {
            list << QString::fromStdString(argument);
        }
        return list;
    }

    // Starts the program, waits for its end and returns what it wrote. A run that takes longer
    // than 120 seconds, or that never starts, is recorded as a test failure here, whatever the
    // caller then checks. The streams can be read after the end because QProcess collects them
    // while it waits.
    Outcome Run(const QString& program, const QStringList& arguments,
                const QProcessEnvironment& environment) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        process.closeWriteChannel(); // stdin: no terminal, nothing to read
        EXPECT_TRUE(process.waitForFinished(120000));
        // A program killed by a signal becomes -1, which none of the expected exit codes equals,
        // so a crash cannot pass for a refusal.
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                process.readAllStandardOutput().toStdString(),
                process.readAllStandardError().toStdString()};
    }

    // The usual way to run tarvo-sim: time scale 0 unless the caller gives another, and control
    // comes back only once the program has ended. A test that must act during a job needs its own
    // QProcess.
    Outcome Sim(const std::string& bench, const std::vector<std::string>& arguments,
                const std::string& timeScale = "0") {
        return Run(TARVO_SIM_PATH, SimArguments(bench, timeScale, arguments), Environment());
    }

    // fsck.fat -n on the volume of "small" (partition 1 from sector 2048).
    format_test::ToolOutput CheckSmallVolume() {
        // fsck.fat expects the boot sector at the start of what it is given, so the volume alone
        // is copied out of the disk image: 202752 * 512 = 103809024 bytes from byte 2048 * 512 =
        // 1048576. The numbers belong to the volume of the cli.json bench and must follow it if it
        // changes.
        const std::string copy = root.filePath("volume.img").toStdString();
        if (!format_test::SparseCopy(State() + "/small.img", 2048 * 512, 202752ull * 512, copy)) {
            // A failed copy comes back as exit code -1 with its reason as the output, so the
            // caller's check for 0 fails and prints why.
            return {-1, "cannot copy the volume"};
        }
        // With -n the checker only reports and repairs nothing, so damage shows up in its exit
        // code.
        return format_test::RunTool({"fsck.fat", "-n", copy});
    }

    // The sectors-per-cluster byte of the FAT32 boot sector of a volume.
    int SectorsPerCluster(const std::string& image, std::uint64_t volumeOffset) {
        // The byte lies at offset 13 of the boot sector. For an image that cannot be opened or is
        // too short, get() gives the end-of-file value -1, which matches none of the expected
        // sizes.
        std::ifstream file(image, std::ios::binary);
        file.seekg(static_cast<std::streamoff>(volumeOffset + 13));
        return file.get();
    }

    // Deletes the folder with all its disk images when the test object goes away, so a test has to
    // read what it needs before it ends.
    QTemporaryDir root;
};

TEST_F(CliProgram, ListShowsTheWindowsDisksInItsOrder) {
    const Outcome outcome = Sim("", {"list"});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.errors;
    EXPECT_EQ(outcome.errors, "");
    // The built-in bench: the window's "1: Portable Drive" and "3: Desk Drive";
    // the foreign ACME disk is not listed.
    const std::string& out = outcome.out;
    // The number, the name and the line break are matched together, so only a disk's heading line
    // counts. The name alone also occurs in the USB line below it.
    const auto first = out.find("1: Portable Drive\n");
    const auto second = out.find("3: Desk Drive\n");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
    EXPECT_NE(out.find("  USB 3f1a:0539 \"Portable Drive\", serial HV0001\n"), std::string::npos);
    EXPECT_NE(out.find("500107862016 bytes (Capacity : 465.76 GB), 512-byte sectors, " + State() +
                       "/halvern500.img"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("volume 1 (F:): start 63, 488378583 sectors, type 0x0C"), std::string::npos);
    EXPECT_EQ(out.find("ACME"), std::string::npos);

    // With --all the ACME disk does appear, together with the reason it is left out, and the exit
    // code is still 0: a disk that is not listed is no error.
    const Outcome all = Sim("", {"list", "--all"});
    ASSERT_EQ(all.exitCode, 0) << all.errors;
    EXPECT_NE(all.out.find("\"ACME\" product \"USB Disk\" serial \"\": not listed: "),
              std::string::npos)
        << all.out;
}

TEST_F(CliProgram, ListJsonFollowsItsSchema) {
    std::ifstream schemaFile(std::string(TARVO_SOURCE_DIR) + "/docs/cli-list.schema.json");
    const json schema = json::parse(schemaFile);
    for (const auto& [bench, arguments] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"", {"list", "--json"}},
             {"", {"list", "--json", "--all"}},
             {kCliBench, {"list", "--json", "--all"}},
             {kHealthBench, {"list", "--json"}},
             {kBenches + "failing-disk.json", {"list", "--json"}}}) {
        const Outcome outcome = Sim(bench, arguments);
        ASSERT_EQ(outcome.exitCode, 0) << outcome.errors;
        const json document = json::parse(outcome.out);
        std::vector<std::string> problems;
        CheckAgainstSchema(document, schema, "", problems);
        // problems.front() is evaluated only when the expectation fails, and then there is at
        // least one entry. Moving it out of the streamed message would read from an empty vector
        // on each success.
        EXPECT_TRUE(problems.empty()) << bench << ": " << problems.front();
        // Three arguments is how this line recognises the rows with --all, the only ones that may
        // carry "notListed". A row with any other extra option would break that shortcut.
        EXPECT_EQ(document.contains("notListed"), arguments.size() == 3);
    }
    const json cli = json::parse(Sim(kCliBench, {"list", "--json"}).out);
    ASSERT_EQ(cli["disks"].size(), 3u);
    EXPECT_EQ(cli["disks"][0]["usb"]["serial"], "HVC001");
    // The same wording comes back in the refusal that FormatRefusesWhatMustNotBeWritten expects
    // for HVC002.
    EXPECT_EQ(cli["disks"][1]["volumes"][0]["holders"],
              json::array({"1 other program holding D: open"}));
    // Each listed disk's health: its status and counts, null when the drive
    // has no status to give (no SMART, or its SMART commands fail).
    const json healthList = json::parse(Sim(kHealthBench, {"list", "--json"}).out);
    ASSERT_EQ(healthList["disks"].size(), 3u);
    // The whole object is compared, so an added or missing member fails as well as a wrong value.
    // Null and 0 differ here: 0 is a count the drive reported, null one that it did not.
    EXPECT_EQ(healthList["disks"][0]["health"], json({{"status", "passed"},
                                                      {"reason", ""},
                                                      {"reallocatedSectors", 0},
                                                      {"pendingSectors", 0},
                                                      {"offlineUncorrectable", nullptr},
                                                      {"powerOnHours", nullptr},
                                                      {"temperatureCelsius", 31}}));
    EXPECT_TRUE(healthList["disks"][1]["health"].is_null());
    EXPECT_TRUE(healthList["disks"][2]["health"].is_null());
    const json worn = json::parse(Sim(kBenches + "failing-disk.json", {"list", "--json"}).out);
    EXPECT_EQ(worn["disks"][0]["health"]["status"], "threshold exceeded");
    EXPECT_EQ(worn["disks"][0]["health"]["pendingSectors"], 24);
    EXPECT_EQ(worn["disks"][0]["health"]["offlineUncorrectable"], 7);
    EXPECT_TRUE(cli["disks"][0].contains("health"));
    // And the schema refuses what it should: a document missing a member.
    json broken = cli;
    // Erased from a copy, which leaves the parsed document as it was. This step tests the checker
    // itself: if CheckAgainstSchema reported nothing at all, the loop above would pass for any
    // document.
    broken["disks"][0].erase("node");
    std::vector<std::string> problems;
    CheckAgainstSchema(broken, schema, "", problems);
    EXPECT_EQ(problems, std::vector<std::string>{"/disks/0: missing node"});
}

// Each row must fail with its own exit code and message. Code 2 is a mistake on the command line,
// 1 a disk or volume that is not there or a failed operation, 3 a refusal to write. The rows share
// one state folder, so a write that slipped through would still be there for the list at the end.
TEST_F(CliProgram, FormatRefusesWhatMustNotBeWritten) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string message; // in stderr
    };
    const std::string small = State() + "/small.img";
    // The format rows with usage mistakes at the top leave out --yes and still expect code 2: a
    // malformed command is turned down before the question of confirmation arises. The rows that
    // name a disk properly do pass --yes, so that the missing confirmation cannot be what stops
    // them; the one row without it tests exactly that.
    const std::vector<Case> cases = {
        {{"format"}, 2, "format: which disk?"},
        {{"format", "HVC001", "--fs", "fat32"}, 2, "give either --whole-disk or --volume N"},
        {{"format", "HVC001", "--whole-disk", "--volume", "1", "--fs", "fat32"},
         2,
         "give either --whole-disk or --volume N"},
        {{"format", "HVC001", "--whole-disk"}, 2, "give the file system"},
        {{"format", "HVC001", "--whole-disk", "--fs", "exfat"}, 2, "--fs is fat32 or ntfs"},
        {{"format", "HVC001", "--whole-disk", "--fs", "ntfs", "--cluster-size", "4096"},
         2,
         "--cluster-size goes with --fs fat32 only"},
        {{"format", "HVC001", "--whole-disk", "--fs", "fat32", "--progress", "fancy"},
         2,
         "--progress is auto, bar, json or none"},
        {{"format", "HVC001", "--whole-disk", "--fs", "fat32", "--quick"},
         2,
         "unknown option '--quick'"},
        {{"list", "--yes"}, 2, "list: unknown option '--yes'"},
        {{"format", "NOSUCH", "--whole-disk", "--fs", "fat32", "--yes"}, 1, "no disk NOSUCH"},
        {{"format", "#7", "--whole-disk", "--fs", "fat32", "--yes"}, 1, "no disk #7"},
        {{"format", "HVC001", "--volume", "2", "--fs", "fat32", "--yes"},
         1,
         "0: Portable Drive has no volume 2"},
        // Not a Halvern disk: by its USB serial, its node and its number.
        {{"format", "AC0001", "--whole-disk", "--fs", "fat32", "--yes"},
         3,
         "AC0001 is not a Halvern disk: refused"},
        {{"format", State() + "/foreign.img", "--whole-disk", "--fs", "fat32", "--yes"},
         3,
         "is not a Halvern disk: refused"},
        {{"format", "#2", "--whole-disk", "--fs", "fat32", "--yes"},
         3,
         "#2 is not a Halvern disk: refused"},
        // A volume's node instead of the disk's.
        {{"format", small + " partition 1", "--whole-disk", "--fs", "fat32", "--yes"},
         2,
         "give the disk and --volume 1"},
        // In use: the volume, and the disk of a whole-disk format.
        {{"format", "HVC002", "--volume", "1", "--fs", "fat32", "--yes"},
         3,
         "volume 1 (" + State() +
             "/busy.img partition 1) is held open by 1 other program "
             "holding D: open"},
        {{"format", "#1", "--whole-disk", "--fs", "ntfs", "--yes"},
         3,
         "refused: the disk is in use"},
        // No terminal to ask on, and no --yes.
        {{"format", "HVC001", "--volume", "1", "--fs", "fat32"},
         3,
         "not confirmed: there is no terminal to ask on"},
        // The drive no longer answers IDENTIFY when its identity is read
        // again before the layout: it is not known to be the listed disk, so
        // nothing is written, and the failure is the window's own.
        {{"format", "HVC004", "--whole-disk", "--fs", "fat32", "--yes"},
         1,
         "Failed to identify the drive!"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.arguments) {
            shown += a + " ";
        }
        const Outcome outcome = Sim(kCliBench, c.arguments);
        // The code alone would not do: a foreign disk, a busy volume and a missing confirmation
        // all end with 3, and only the message tells which check stopped the command.
        EXPECT_EQ(outcome.exitCode, c.exitCode) << shown << "\n" << outcome.errors;
        EXPECT_NE(outcome.errors.find(c.message), std::string::npos) << shown << "\n"
                                                                     << outcome.errors;
    }
    // Nothing of it was written: the volume of "small" still has no file system.
    const json after = json::parse(Sim(kCliBench, {"list", "--json"}).out);
    // The first listed disk is HVC001, the target of many of the rows above. A separate process
    // reads it afresh, so this is the state on the image and not what the format command believed.
    EXPECT_TRUE(after["disks"][0]["volumes"][0]["fileSystem"].is_null());
    EXPECT_EQ(after["disks"][2]["volumes"][0]["start"], 2048);
}

TEST_F(CliProgram, ClusterSizesAtTheEdges) {
    struct Case {
        std::string bench;
        std::string disk;
        std::string size;
        int exitCode;
        int sectorsPerCluster; // written, for the sizes that were taken
        std::string message;
    };
    // "small": 202752 sectors of 512 bytes: 1024-byte clusters give about
    // 101,000 clusters, 2048-byte ones fewer than 65,536. The Desk Drive:
    // 2 TB of 4096-byte sectors: 4096-byte clusters are more than
    // 268,435,445, and clusters smaller than a sector do not exist.
    const std::string smallSizes = "the sizes it takes are 512, 1024";
    // At 4096 bytes 2 TB makes about 488 million clusters, over the limit; 8192 halves that to
    // about 244 million, which fits, so the list begins there. It ends at 65536, which is 16 of
    // this disk's sectors.
    const std::string deskSizes = "the sizes it takes are 8192, 16384, 32768, 65536";
    // Besides the sizes on either side of the limits, the rows try one smaller than a sector
    // (256), one that is no power of two (3000) and one above the largest (131072). "4k" is not a
    // number at all, so it gets a different message. The 0 in the refused rows is a filler that is
    // not compared.
    const std::vector<Case> cases = {
        {kCliBench, "HVC001", "512", 0, 1, ""},
        {kCliBench, "HVC001", "1024", 0, 2, ""},
        {kCliBench, "HVC001", "2048", 2, 0, smallSizes},
        {kCliBench, "HVC001", "65536", 2, 0, smallSizes},
        {kCliBench, "HVC001", "131072", 2, 0, smallSizes},
        {kCliBench, "HVC001", "256", 2, 0, smallSizes},
        {kCliBench, "HVC001", "3000", 2, 0, smallSizes},
        {kCliBench, "HVC001", "4k", 2, 0, "--cluster-size takes a size in bytes"},
        {"", "HV0002", "2048", 2, 0, deskSizes},
        {"", "HV0002", "4096", 2, 0, deskSizes},
    };
    for (const Case& c : cases) {
        // The two accepted sizes are written to the same volume one after the other. The second
        // format therefore runs over an existing FAT32, and reading 2 afterwards shows that it
        // replaced the boot sector that held 1.
        const Outcome outcome =
            Sim(c.bench, {"format", c.disk, "--volume", "1", "--fs", "fat32", "--cluster-size",
                          c.size, "--yes", "--progress", "none"});
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.disk << " " << c.size << "\n"
                                                << outcome.errors;
        EXPECT_NE(outcome.errors.find(c.message), std::string::npos) << outcome.errors;
        if (c.exitCode == 0) {
            // The volume begins at byte 1048576 of the image, so the byte read is the one at
            // 1048589. For 1024-byte clusters on 512-byte sectors it must be 1024 / 512 = 2.
            EXPECT_EQ(SectorsPerCluster(State() + "/small.img", 2048 * 512), c.sectorsPerCluster)
                << c.size;
            const auto fsck = CheckSmallVolume();
            EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
        }
    }
}

TEST_F(CliProgram, FullFat32FormatReportsTheUnreadableRanges) {
    const Outcome outcome =
        Sim(kCliBench, {"format", "HVC001", "--volume", "1", "--fs", "fat32", "--full", "--label",
                        "CAR", "--yes", "--progress", "json"});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.errors;
    std::vector<json> lines;
    std::istringstream stream(outcome.out);
    for (std::string line; std::getline(stream, line);) {
        // With --progress json each line of standard output must be a document of its own. Any
        // other text there makes parse throw, which gtest reports as a failure.
        lines.push_back(json::parse(line));
    }
    // Fatal, because front() and back() below need lines to look at.
    ASSERT_GE(lines.size(), 3u) << outcome.out;
    EXPECT_EQ(lines.front()["phase"], "Getting Format Info...");
    EXPECT_EQ(lines.back(), json({{"result", "done"}, {"exit", 0}}));
    bool formatting = false, success = false, report = false;
    int percent = 0;
    for (const json& line : lines) {
        if (line.contains("phase")) {
            // The percentage is compared across phase changes too: a new phase may go on from the
            // last figure or above it, but may not start again from a lower one.
            EXPECT_GE(line["percent"].get<int>(), percent) << line.dump(); // never backwards
            percent = line["percent"];
            formatting = formatting || line["phase"] == "Formatting";
            // The phase name and 100 percent must stand in the same line; a success announced at a
            // lower figure does not count.
            success = success || (line["phase"] == "Format Success!" && line["percent"] == 100);
        }
        if (line.contains("message")) {
            const std::string message = line["message"];
            // Assigned, not accumulated like the two flags above, so the last message line
            // decides. The sentence must open the message, and both drive counts must be there
            // with equal figures before and after. The 256 sectors are 131072 bytes of this
            // 512-byte disk.
            report =
                message.find("The full format could not read 256 sectors of this volume") == 0 &&
                message.find("\nThe drive's own counts, before the format and after it:\n"
                             "reallocated sectors: 3 before, 3 after\n"
                             "pending sectors: 64 before, 64 after\n") != std::string::npos;
        }
    }
    EXPECT_TRUE(formatting && success && report) << outcome.out;
    // The clusters over the stretch are marked bad; the checker agrees with the rest.
    const auto fsck = CheckSmallVolume();
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    // A new process recognises the file system and its label from the image, independently of what
    // the format run said about itself.
    const json listed = json::parse(Sim(kCliBench, {"list", "--json"}).out);
    EXPECT_EQ(listed["disks"][0]["volumes"][0]["fileSystem"], "FAT32");
    EXPECT_EQ(listed["disks"][0]["volumes"][0]["label"], "CAR");
}

// health: the drive's answer in each way a drive answers SMART, a disk the
// list does not show, and the command line's mistakes.
TEST_F(CliProgram, HealthShowsWhatTheDriveReports) {
    struct Case {
        std::string bench;
        std::vector<std::string> arguments;
        int exitCode;
        std::vector<std::string> lines;  // each in stdout (or stderr when exitCode != 0)
        std::vector<std::string> absent; // none of these in stdout
    };
    // Expected strings that span several lines also fix which lines follow each other: in the
    // first row "Pending sectors" is directly followed by "Temperature", so the offline count is
    // left out altogether, where the JSON form shows null.
    const std::vector<Case> cases = {
        {kHealthBench,
         {"health", "HVH001"},
         0,
         {"0: Portable Drive (USB serial HVH001)\nSMART status: passed\n",
          "Reallocated sectors: 0\nPending sectors: 0\nTemperature: 31 C\n",
          "  190  Airflow temperature                     69    55        45  31\n",
          "Device statistics: not read (the drive keeps no device statistics log)\n"},
         {"Offline uncorrectable", "written with"}},
        {kBenches + "failing-disk.json",
         {"health", "#0"},
         0, // a failing drive is a result, not a failure
         {"SMART status: threshold exceeded\nReallocated sectors: 1900\nPending sectors: 24\n"
          "Offline uncorrectable sectors: 7\nPower-on hours: 25840\nTemperature: 38 C\n",
          "    5  Reallocated sectors count               20    20        36  1900\n",
          "    9  Power-on hours                          71    71         0  25840\n",
          "Device statistics: power-on hours 25840, temperature 38 C (lowest 9 C, highest 52 C), "
          "reallocated sectors 1900, pending sectors 24\n"},
         {}},
        {kHealthBench,
         {"health", "HVH002"},
         0,
         {"SMART status: not available\nWhy: the drive does not support SMART\n",
          "Device statistics: not read (the drive has neither General Purpose Logging nor SMART "
          "turned on)\n"},
         {"Attributes"}},
        {kHealthBench,
         {"health", "#2"},
         0,
         {"SMART status: not available\nWhy: the drive refused SMART RETURN STATUS",
          "Device statistics: not read (the drive refused to send its log directory)\n",
          "Attributes: not read (the drive refused to send its SMART data)\n"},
         {}},
        {"", {"health", "#2"}, 3, {"#2 is not a Halvern disk: refused"}, {}},
        {"", {"health", "NOSUCH"}, 1, {"no disk NOSUCH"}, {}},
        {"", {"health"}, 2, {"health: which disk?"}, {}},
        {"", {"health", "HV0001", "--fast"}, 2, {"health: unknown option '--fast'"}, {}},
        {"", {"health", "HV0001", "HV0002"}, 2, {"one DISK only"}, {}},
    };
    for (const Case& c : cases) {
        const Outcome outcome = Sim(c.bench, c.arguments);
        const std::string where = c.arguments.back();
        EXPECT_EQ(outcome.exitCode, c.exitCode) << where << ": " << outcome.errors;
        // The stream is picked by the expected exit code, not the actual one: an error message is
        // looked for on standard error, where it belongs, even if the program wrongly ended with
        // 0.
        const std::string& text = c.exitCode == 0 ? outcome.out : outcome.errors;
        for (const std::string& line : c.lines) {
            EXPECT_NE(text.find(line), std::string::npos) << where << ": " << text;
        }
        for (const std::string& line : c.absent) {
            EXPECT_EQ(outcome.out.find(line), std::string::npos) << where << ": " << outcome.out;
        }
    }
}

// A disk formatted through a 4096-byte enclosure, then seen through a
// 512-byte one: health names the volume; --json carries the same findings.
TEST_F(CliProgram, HealthNamesAVolumeWrittenAtTheOtherSectorSize) {
    // This run has to come first and use the same state folder as the later ones: the volume it
    // formats with 4096-byte sectors stays there and is what the 512-byte bench then finds.
    const Outcome written =
        Sim(kBenches + "written-4096.json",
            {"format", "HVM001", "--volume", "1", "--fs", "fat32", "--yes", "--progress", "none"});
    ASSERT_EQ(written.exitCode, 0) << written.errors;
    const std::string message = "volume 1 was written with 4096-byte sectors: its data is intact; "
                                "read it through an enclosure with 4096-byte sectors";
    // Through the enclosure it was written with, nothing to say.
    const Outcome same = Sim(kBenches + "written-4096.json", {"health", "HVM001"});
    ASSERT_EQ(same.exitCode, 0) << same.errors;
    // Searches for a fragment of the sentence only, so a notice naming some other volume or size
    // would be caught as well.
    EXPECT_EQ(same.out.find("written with"), std::string::npos) << same.out;

    const Outcome moved = Sim(kBenches + "moved-to-512.json", {"health", "HVM001"});
    ASSERT_EQ(moved.exitCode, 0) << moved.errors;
    EXPECT_NE(moved.out.find(message + "\n"), std::string::npos) << moved.out;

    const Outcome json512 = Sim(kBenches + "moved-to-512.json", {"health", "HVM001", "--json"});
    ASSERT_EQ(json512.exitCode, 0) << json512.errors;
    const json document = json::parse(json512.out);
    // The finding is carried both as a number and as the same sentence the text form prints. In
    // the next check the status is still "passed": a volume written at another sector size says
    // nothing against the drive.
    EXPECT_EQ(document["sectorSize"],
              json({{"diskSectorBytes", 512}, {"writtenWith", 4096}, {"messages", {message}}}));
    EXPECT_EQ(document["health"]["status"], "passed");
}

// health --json: one document with every attribute and the counts, null
// where the drive does not report one, following docs/cli-health.schema.json.
TEST_F(CliProgram, HealthJsonCarriesTheReport) {
    std::ifstream schemaFile(std::string(TARVO_SOURCE_DIR) + "/docs/cli-health.schema.json");
    const json schema = json::parse(schemaFile);
    for (const auto& [bench, disk] : std::vector<std::pair<std::string, std::string>>{
             {kBenches + "failing-disk.json", "HVW001"},
             {kHealthBench, "HVH001"},
             {kHealthBench, "HVH002"},
             {kHealthBench, "HVH003"}}) {
        const Outcome outcome = Sim(bench, {"health", disk, "--json"});
        ASSERT_EQ(outcome.exitCode, 0) << outcome.errors;
        std::vector<std::string> problems;
        CheckAgainstSchema(json::parse(outcome.out), schema, "", problems);
        EXPECT_TRUE(problems.empty()) << disk << ": " << problems.front();
    }
    const Outcome failing = Sim(kBenches + "failing-disk.json", {"health", "HVW001", "--json"});
    ASSERT_EQ(failing.exitCode, 0) << failing.errors;
    const json document = json::parse(failing.out);
    EXPECT_EQ(document["number"], 0);
    EXPECT_EQ(document["usbSerial"], "HVW001");
    const json& health = document["health"];
    EXPECT_EQ(health["status"], "threshold exceeded");
    EXPECT_EQ(health["reallocatedSectors"], 1900);
    EXPECT_EQ(health["pendingSectors"], 24);
    EXPECT_EQ(health["offlineUncorrectable"], 7);
    EXPECT_EQ(health["powerOnHours"], 25840);
    EXPECT_EQ(health["temperatureCelsius"], 38);
    // Fatal, because a const array must not be indexed past its end in the next check.
    ASSERT_EQ(health["attributes"].size(), 6u);
    // The same figures as in the text table of the health test. The normalised value 20 is below
    // the threshold 36, which is what makes the overall status "threshold exceeded"; the raw value
    // 1900 is the count of reallocated sectors above.
    EXPECT_EQ(health["attributes"][1], json({{"id", 5},
                                             {"name", "Reallocated sectors count"},
                                             {"current", 20},
                                             {"worst", 20},
                                             {"threshold", 36},
                                             {"raw", 1900}}));
    // No finding is an empty array, not null or a missing member, so a reader can loop over it
    // without a special case.
    EXPECT_EQ(document["sectorSize"]["messages"], json::array());
    EXPECT_EQ(health["deviceStatistics"], json({{"read", true},
                                                {"reason", ""},
                                                {"via", "READ LOG EXT"},
                                                {"powerOnHours", 25840},
                                                {"temperatureCelsius", 38},
                                                {"highestTemperatureCelsius", 52},
                                                {"lowestTemperatureCelsius", 9},
                                                {"reallocatedSectors", 1900},
                                                {"pendingSectors", 24}}));

    // For a drive without SMART the single counts are null and the attribute list is empty, but
    // the health object itself is there with a status and a reason. The list command gives null
    // for the whole object instead.
    const json none = json::parse(Sim(kHealthBench, {"health", "HVH002", "--json"}).out);
    EXPECT_EQ(none["health"]["status"], "not available");
    EXPECT_EQ(none["health"]["reason"], "the drive does not support SMART");
    EXPECT_TRUE(none["health"]["reallocatedSectors"].is_null());
    EXPECT_EQ(none["health"]["attributes"], json::array());
}

// Ctrl-C (or SIGTERM) once the job shows a phase: the program ends within
// 2 s with status 130, and the volume holds no file system or a whole one.
TEST_F(CliProgram, StopInEachPhase) {
    // The rows run one after the other on the same state folder, so a later job starts on whatever
    // the stopped one left. The second and third rows both work on HV0002.
    struct Case {
        std::string bench;
        std::vector<std::string> arguments;
        std::string phase; // the JSON line's phase that triggers the signal
        int signal;
    };
    const std::vector<Case> cases = {
        // The wait for the new volume of a whole-disk layout.
        {kCliBench,
         {"format", "HVC001", "--whole-disk", "--fs", "fat32"},
         "Getting Format Info...",
         SIGINT},
        // The wait after the partition at sector 63 was moved to 64.
        {"", {"format", "HV0002", "--volume", "1", "--fs", "fat32"}, "Ready Formatting...", SIGINT},
        // The FAT32 run's verification of 2 TB.
        {"",
         {"format", "HV0002", "--volume", "1", "--fs", "fat32", "--full"},
         "Formatting",
         SIGTERM},
        // mkntfs writing 500 GB.
        {"", {"format", "HV0001", "--volume", "1", "--fs", "ntfs", "--full"}, "Formatting", SIGINT},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        for (const char* more : {"--yes", "--progress", "json"}) {
            arguments.push_back(more);
        }
        // Run would only return after the end of the job, so the process is driven here by hand,
        // with time scale 1 in place of Sim's default 0.
        QProcess process;
        process.setProcessEnvironment(Environment());
        process.start(TARVO_SIM_PATH, SimArguments(c.bench, "1", arguments));
        process.closeWriteChannel();
        ASSERT_TRUE(process.waitForStarted());
        std::string out;
        bool signalled = false;
        QElapsedTimer sinceSignal;
        // The loop has no time limit of its own and ends with the process. A job that never shows
        // the phase runs to its end and fails at the check of signalled below.
        while (process.state() != QProcess::NotRunning) {
            // Waits at most 50 ms at a time and, as no event loop is running, is also what lets
            // QProcess notice new output and the end of the program. The time measured from the
            // signal can be late by about that much.
            process.waitForReadyRead(50);
            // Only complete lines are taken, so a phase name split over two reads is not missed.
            while (process.canReadLine()) {
                const std::string line = process.readLine().toStdString();
                out += line;
                // The quotes on both sides make the match exact: "Formatting" does not match
                // "Ready Formatting...". The flag makes sure the signal is sent once, though a
                // phase is repeated on many progress lines.
                if (!signalled && line.find("\"phase\":\"" + c.phase + "\"") != std::string::npos) {
                    ::kill(static_cast<pid_t>(process.processId()), c.signal);
                    sinceSignal.start();
                    signalled = true;
                }
            }
        }
        process.waitForFinished();
        // Collects what arrived with the end of the process after the last pass of the loop; the
        // closing "stopped" line may be among it.
        out += process.readAllStandardOutput().toStdString();
        const std::string errors = process.readAllStandardError().toStdString();
        // Must stay ahead of the time check, since the timer has no valid start until the signal
        // has been sent.
        ASSERT_TRUE(signalled) << c.phase << "\n" << out << errors;
        EXPECT_LT(sinceSignal.elapsed(), 2000) << c.phase;
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        // The program has to catch the signal and exit by itself. 130 is the shell's 128 + 2 for
        // SIGINT, and the same code is expected for SIGTERM, where that rule would give 143.
        EXPECT_EQ(process.exitCode(), 130) << c.phase << "\n" << out << errors;
        EXPECT_NE(out.find("{\"result\":\"stopped\",\"exit\":130}"), std::string::npos) << out;
        // A job that has reported success must not call itself stopped as well.
        EXPECT_EQ(out.find("Format Success!"), std::string::npos) << out;
    }
    // What the stops left: no file system anyone recognises on the volumes
    // that were being formatted. The simulated full NTFS format zeroes by
    // punching holes, at once, so its stop may land after mkntfs has ended:
    // that volume may then hold the whole new NTFS (never a FAT32 or a
    // half-written one, which mkntfs's run would have cleared).
    const json listed = json::parse(Sim("", {"list", "--json"}).out);
    // This lists the built-in bench only, which covers the last three rows; the disk of the first
    // row belongs to the other bench and is not looked at here.
    for (const json& disk : listed["disks"]) {
        for (const json& volume : disk["volumes"]) {
            const bool ntfsCase = disk["entry"] == "1: Portable Drive";
            EXPECT_TRUE(volume["fileSystem"].is_null() ||
                        (ntfsCase && volume["fileSystem"] == "NTFS"))
                << disk["entry"] << " " << volume.dump();
        }
    }
}

#ifdef TARVO_PATH
// Calls Run directly because the simulation's own options are not part of this program's command
// line. Environment() has removed any PKEXEC_UID, so the value inserted here is what sets the
// refused runs apart from the help run below.
TEST_F(CliProgram, TarvoRefusesSubcommandsUnderPkexecAndPrintsItsExitCodes) {
    QProcessEnvironment environment = Environment();
    environment.insert("PKEXEC_UID", "1000");
    for (const QStringList& arguments : {QStringList{"list"}, QStringList{"health", "HV0001"}}) {
        const Outcome refused = Run(TARVO_PATH, arguments, environment);
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_NE(refused.errors.find("pkexec is for the window"), std::string::npos)
            << refused.errors;
    }

    // Asking for help is not a usage error: it exits with 0 and writes to standard output. The
    // codes it names are the ones the refusal table above expects, so the two must change
    // together.
    const Outcome help = Run(TARVO_PATH, {"format", "--help"}, Environment());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("exit status: 0 done; 1 the operation failed; 2 usage; 3 refused"),
              std::string::npos)
        << help.out;
}
#endif

} // namespace
