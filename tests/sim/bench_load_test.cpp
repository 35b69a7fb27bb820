// Bench files: the examples load; malformed or impossible benches are
// refused with one message naming the file, the place and the problem, and
// nothing is written.

#include "platform/sim/bench.h"
#include "platform/sim/image_disk.h"
#include "tests/support/sim_fixture.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

namespace {

using tarvo_test::BenchesDir;
using tarvo_test::TempDir;

TEST(BenchLoad, ExampleBenchesLoadAndBuild) {
    for (const char* name : {"default.json", "empty.json", "two-vendor-disks.json", "faults.json",
                             "gpt-and-raw.json"}) {
        SCOPED_TRACE(name);
        std::string error;
        auto sim = tarvo_test::SimMachine::FromFile(name, 0.001, &error);
        ASSERT_TRUE(sim) << error;
    }
}

TEST(BenchLoad, DefaultBenchTextIsTheDefaultFile) {
    std::ifstream in(BenchesDir() / "default.json");
    std::stringstream file;
    file << in.rdbuf();
    // Both texts are parsed before the comparison, so layout and the order of keys may differ
    // between the built-in text and the file, but no value may.
    EXPECT_EQ(nlohmann::json::parse(file.str()), nlohmann::json::parse(sim::DefaultBenchText()));
}

TEST(BenchLoad, DefaultBenchHasTheDescribedMachine) {
    auto sim = tarvo_test::SimMachine::FromText(sim::DefaultBenchText());
    ASSERT_TRUE(sim);
    const sim::Bench& bench = sim->machine().bench();
    // ASSERT stops the test here, because the lines below index disks up to 3.
    ASSERT_EQ(bench.disks.size(), 4u);
    EXPECT_TRUE(bench.disks[0].systemDisk);
    EXPECT_EQ(bench.disks[0].sataService, "iaStor");
    EXPECT_EQ(bench.disks[3].sectorBytes, 4096u);
    // The lookup goes from a disk's id to the USB device that presents it. It gives a pointer that
    // can be null, so it is checked before use.
    const sim::UsbDeviceDesc* vendor1 = sim::UsbDeviceOfDisk(bench, "halvern500");
    ASSERT_NE(vendor1, nullptr);
    EXPECT_EQ(vendor1->drive->model, "HALVERN HDD 500GB");
    EXPECT_EQ(vendor1->vendorId, 0x3F1A);
    const sim::UsbDeviceDesc* vendor2 = sim::UsbDeviceOfDisk(bench, "halvern2tb");
    ASSERT_NE(vendor2, nullptr);
    EXPECT_EQ(vendor2->bridge->chipTag, "j336");
    EXPECT_EQ(vendor2->bridge->dialects, std::vector<int>{1});
    const auto& ports = bench.controllers.at(0).rootHub->ports;
    // Ports are indexed from 0 here. The last two carry a status instead of a working device, and
    // port 1 holds a nested hub with two ports of its own.
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[2].status, "empty");
    EXPECT_EQ(ports[3].status, "failedEnumeration");
    ASSERT_TRUE(ports[1].hub);
    EXPECT_EQ(ports[1].hub->ports.size(), 2u);
    // Letters in physical-drive order from C.
    std::string letters;
    // Each volume adds its letter, an equals sign, its disk's id and a space, as in "C=system ",
    // which is why the expected text ends in a space. One string checks the letters, their disks
    // and the order in which Volumes lists them.
    for (const auto& v : sim->machine().Volumes()) {
        letters += v.letter;
        letters += '=' + v.diskId + ' ';
    }
    EXPECT_EQ(letters, "C=system D=halvern500 E=acmeusb F=halvern2tb ");
}

// One bench that must be refused. The place and the problem are looked for separately, so the
// wording between them is free.
struct Refusal {
    const char* what;
    const char* bench;
    const char* place;   // expected in the message
    const char* problem; // expected in the message
};

// A syntax error or number overflow is placed by line and column, other mistakes by a path with
// indexes from 0. When two entries clash, the later one is blamed: partition 0 covers sectors 100
// to 299, so partition 1 starting at 250 is the one reported. The limits are tested just past the
// edge: 2048 + 2049 = 4097 on a disk of 4096 sectors, and 4294967297 sectors of 4096 bytes, one
// sector over 16 TiB. Hub names and interface paths clash even when they differ only in case. For
// 1e400, column 13 is where the number begins.
const Refusal kRefusals[] = {
    {"malformed JSON", R"({"disks": [ {"id": "d", "sectors": 10 ] })", "line 1, column",
     "malformed JSON"},
    {"unknown key", R"({"disks":[{"id":"d","sectors":4096,"sectorSize":512}]})",
     "/disks/0/sectorSize", "unknown key"},
    {"wrong type", R"({"disks":[{"id":"d","sectors":"many"}]})", "/disks/0/sectors",
     "expected a number"},
    {"bool where a number is", R"({"letterDelayMs":true})", "/letterDelayMs",
     "expected a whole number"},
    {"sector size", R"({"disks":[{"id":"d","sectors":4096,"sectorBytes":1024}]})",
     "/disks/0/sectorBytes", "512 or 4096"},
    {"partition past the end",
     R"({"disks":[{"id":"d","sectors":4096},{"id":"e","sectors":4096,"partitions":[{"start":2048,"sectors":2049}]}]})",
     "/disks/1/partitions/0", "past the end of its disk"},
    {"overlapping partitions",
     R"({"disks":[{"id":"d","sectors":10000,"partitions":[{"start":100,"sectors":200},{"start":250,"sectors":10}]}]})",
     "/disks/0/partitions/1", "overlaps partition 0"},
    {"five MBR partitions",
     R"({"disks":[{"id":"d","sectors":10000,"partitions":[{"start":1,"sectors":1},{"start":2,"sectors":1},
        {"start":3,"sectors":1},{"start":4,"sectors":1},{"start":5,"sectors":1}]}]})",
     "/disks/0/partitions", "at most 4"},
    {"partition over the table",
     R"({"disks":[{"id":"d","sectors":100,"partitions":[{"start":0,"sectors":10}]}]})",
     "/disks/0/partitions/0/start", "outside 1.."},
    {"duplicate disk id", R"({"disks":[{"id":"d","sectors":10},{"id":"d","sectors":10}]})",
     "/disks/1/id", "duplicate id"},
    {"disk of two devices",
     R"({"disks":[{"id":"d","sectors":10}],"controllers":[{"id":"c","rootHub":{"name":"root","ports":[
        {"device":{"id":"u1","vendorId":1,"productId":2,"disk":"d"}},
        {"device":{"id":"u2","vendorId":"0x1","productId":"0x2","disk":"d"}}]}}]})",
     "/controllers/0/rootHub/ports/1/device/disk", "already presented by"},
    {"hub names differing only in case",
     R"({"controllers":[{"id":"c","rootHub":{"name":"ROOT","ports":[{"hub":{"name":"Root"}}]}}]})",
     "/controllers/0/rootHub/ports/0/hub/name", "duplicate hub name"},
    {"two disks with one interface path",
     R"({"disks":[{"id":"d","sectors":10},{"id":"e","sectors":10}],"controllers":[{"id":"c","rootHub":{"name":"root","ports":[
        {"device":{"id":"u1","vendorId":1,"productId":2,"serial":"HV1","bridge":{"vendor":"V","product":"P"},"disk":"d"}},
        {"device":{"id":"u2","vendorId":1,"productId":3,"serial":"hv1","bridge":{"vendor":"v","product":"p"},"disk":"e"}}]}}]})",
     "/controllers/0/rootHub/ports/1/device", "interface path"},
    {"unknown disk of a device",
     R"({"controllers":[{"id":"c","rootHub":{"name":"root","ports":[{"device":{"id":"u","vendorId":1,"productId":2,"disk":"x"}}]}}]})",
     "/controllers/0/rootHub/ports/0/device/disk", "no disk has the id"},
    {"bad hex id",
     R"({"controllers":[{"id":"c","rootHub":{"name":"r","ports":[{"device":{"id":"u","vendorId":"0xZZ","productId":2}}]}}]})",
     "/controllers/0/rootHub/ports/0/device/vendorId", "expected a number"},
    {"id too large",
     R"({"controllers":[{"id":"c","rootHub":{"name":"r","ports":[{"device":{"id":"u","vendorId":"0x10000","productId":2}}]}}]})",
     "/controllers/0/rootHub/ports/0/device/vendorId", "outside 0..65535"},
    {"disk beyond 16 TiB", R"({"disks":[{"id":"d","sectors":4294967297,"sectorBytes":4096}]})",
     "/disks/0/sectors", "16 TiB"},
    {"letter twice",
     R"({"disks":[{"id":"d","sectors":9000,"partitions":[{"start":1,"sectors":10,"letter":"E"},{"start":20,"sectors":10,"letter":"E"}]}]})",
     "/disks/0/partitions/1/letter", "given twice"},
    {"fault on unknown disk", R"({"faults":[{"target":"disk:nope","operation":"read"}]})",
     "/faults/0/target", "no disk has the id"},
    {"holder of no volume", R"({"disks":[{"id":"d","sectors":100}],"holders":[{"volume":"E"}]})",
     "/holders/0/volume", "no volume"},
    {"connected port without device",
     R"({"controllers":[{"id":"c","rootHub":{"name":"r","ports":[{"status":"connected"}]}}]})",
     "/controllers/0/rootHub/ports/0/status", "needs"},
    {"a number that overflows", R"({"comment": 1e400})", "line 1, column 13", "number overflow"},
    {"an overflow inside a disk's comment",
     "{\"disks\":[{\"id\":\"d\",\n \"sectors\":100,\"comment\":-1e400}]}", "line 2, column 26",
     "number overflow"},
    {"a read-back fault on a write",
     R"({"disks":[{"id":"d","sectors":100}],"faults":[{"target":"disk:d","operation":"write","kind":"nonZeroReadBack"}]})",
     "/faults/0/kind", "only on \"read\""},
    // A fault fires only for the exact operation text its target is sent:
    // any other never fires, and the run it was meant to break succeeds.
    {"a misspelt operation",
     R"({"disks":[{"id":"d","sectors":100}],"faults":[{"target":"disk:d","operation":"wirte"}]})",
     "/faults/0/operation", "\"wirte\" never fires on a disk: target (its operations: open, read"},
    {"an operation of another kind of target",
     R"({"disks":[{"id":"d","sectors":100}],"faults":[{"target":"disk:d","operation":"setLabel"}]})",
     "/faults/0/operation", "\"setLabel\" never fires on a disk: target"},
    {"an ATA command in capitals",
     R"({"disks":[{"id":"d","sectors":100}],"faults":[{"target":"drive:d","operation":"ata:EC"}]})",
     "/faults/0/operation", "ata:<two lower-case hex digits>"},
    {"a fault on the system", R"({"faults":[{"target":"system","operation":"read"}]})",
     "/faults/0/target", "no operation fires on the target \"system\""},
    {"a bridge that both hangs and disconnects",
     R"({"controllers":[{"id":"c","rootHub":{"name":"r","ports":[{"device":{"id":"u","vendorId":1,"productId":2,
        "bridge":{"hang":true,"disconnect":100}}}]}}]})",
     "/controllers/0/rootHub/ports/0/device/bridge", "either hangs or disconnects"},
    {"a misbehaving opcode past 0xFF",
     R"({"controllers":[{"id":"c","rootHub":{"name":"r","ports":[{"device":{"id":"u","vendorId":1,"productId":2,
        "bridge":{"hang":true,"misbehaveOn":["0x1FE"]}}}]}}]})",
     "/controllers/0/rootHub/ports/0/device/bridge/misbehaveOn/0", "outside 0..255"},
    {"missing image folder",
     R"({"disks":[{"id":"ok","sectors":100},{"id":"d","image":"/nonexistent-tarvo/x.img","sectors":100}]})",
     "/disks/1/image", "cannot be created"},
};

TEST(BenchLoad, RefusedBenchesNameFilePlaceAndProblemAndWriteNothing) {
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.what);
        std::string error;
        // "bad.json" is only a label for the messages, as the bench comes from the text. FromText
        // covers both loading and building: the missing image folder passes the loader and is
        // refused when the machine is created.
        auto sim = tarvo_test::SimMachine::FromText(r.bench, 0.001, &error, "bad.json");
        EXPECT_FALSE(sim);
        EXPECT_EQ(error.rfind("bad.json: ", 0), 0u) << error;
        EXPECT_NE(error.find(r.place), std::string::npos) << error;
        EXPECT_NE(error.find(r.problem), std::string::npos) << error;
        // Some of these benches span several lines, so this also shows that a message does not
        // carry a line break over from the text it quotes or describes.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// Operations each program fires: "command" (a USB device's SCSI command)
// fires in tarvo-usb-emu only, so tarvo-sim refuses it; a bench read for any
// program keeps it, with every operation tarvo-sim fires.
TEST(BenchLoad, FaultOperationsAreCheckedForTheProgramThatRunsThem) {
    // Builds a bench where device u presents disk d, so that targets naming either id resolve. No
    // partition has a letter, so the volume:E cases also show that a volume target is accepted
    // without such a volume, unlike a disk target with an unknown id.
    const auto bench = [](const std::string& target, const std::string& operation) {
        return R"({"disks":[{"id":"d","sectors":100}],"controllers":[{"id":"c","rootHub":{"name":"r","ports":[
            {"device":{"id":"u","vendorId":1,"productId":2,"disk":"d"}}]}}],"faults":[{"target":")" +
               target + R"(","operation":")" + operation + R"("}]})";
    };
    struct Case {
        std::string target, operation;
        bool simulator; // tarvo-sim takes it too
    };
    // A drive target may be named by its USB device (drive:u) or by its disk (drive:d). Only the
    // first case is refused for tarvo-sim, and the others guard against a check that is too
    // strict.
    const Case cases[] = {
        {"usb:u", "command", false},   {"usb:u", "descriptor", true},
        {"disk:d", "write", true},     {"volume:E", "setLabel", true},
        {"volume:E", "read", true},    {"disk:d", "readCapacity", true},
        {"bridge:u", "inquiry", true}, {"bridge:u", "passThrough", true},
        {"drive:u", "identify", true}, {"drive:d", "ata:25", true},
        {"disk:d", "setLayout", true}, {"volume:E", "format", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.operation);
        const std::string text = bench(c.target, c.operation);
        // With no program given, an operation is accepted if some program fires it, so every case
        // must load here.
        const auto any = sim::LoadBenchText(text, "b.json");
        EXPECT_TRUE(any.bench) << any.error;
        // The same text is read again for one program. A different result can then come only from
        // the program argument and not from a mistake in the bench.
        const auto simulator = sim::LoadBenchText(text, "b.json", sim::BenchProgram::Simulator);
        EXPECT_EQ(simulator.bench.has_value(), c.simulator) << simulator.error;
        // The message must name the program that does fire the operation, so that the reader
        // learns that the spelling is right and the program is not.
        if (!c.simulator) {
            EXPECT_NE(simulator.error.find("b.json: /faults/0/operation: the operation \"" +
                                           c.operation + "\" fires only in tarvo-usb-emu"),
                      std::string::npos)
                << simulator.error;
        }
    }
}

// An existing image shorter than its disk is refused with both sizes (FAT32
// on it failed with no reason); one as long as its disk or longer is used.
TEST(BenchLoad, AnImageShorterThanItsDiskIsRefused) {
    TempDir dir;
    const auto image = dir.path() / "short.img";
    const std::string bench =
        R"({"disks":[{"id":"d","sectors":4096,"image":")" + image.string() + R"("}]})";
    // The image does not exist yet and the load still succeeds: the loader does not look at image
    // files. One loaded bench can therefore serve every size below, and Create does the judging.
    auto load = sim::LoadBenchText(bench, "b.json");
    ASSERT_TRUE(load.bench) << load.error;
    std::string error;
    // The disk needs 4096 * 512 = 2097152 bytes. The sizes tried are an empty file, 1048576 bytes
    // and 2097151, which is a single byte short.
    for (const std::uintmax_t bytes : {0ull, 1ull << 20, 4096ull * 512 - 1}) {
        SCOPED_TRACE(bytes);
        // resize_file needs an existing file, so opening the stream creates it, or empties the one
        // left from the round before.
        std::ofstream(image).close();
        std::filesystem::resize_file(image, bytes);
        EXPECT_FALSE(sim::SimPlatform::Create(*load.bench, {dir.path() / "state", 1.0}, &error));
        // The whole message is compared because it gives the numbers needed to act: the size
        // found, the size wanted and the length to pass to truncate.
        EXPECT_EQ(error, "b.json: /disks/0/image: " + image.string() + " holds " +
                             std::to_string(bytes) +
                             " bytes, shorter than its disk of 2097152 bytes (4096 sectors of "
                             "512); lengthen it (truncate -s 2097152 IMAGE) or give the disk "
                             "fewer sectors");
        // A refusal must not lengthen the image to fit, which would hide the mistake on the next
        // start.
        EXPECT_EQ(std::filesystem::file_size(image), bytes) << "nothing is written";
    }
    // The exact size and one that is 4096 bytes longer are both accepted, so the image's length is
    // a minimum and need not match the disk.
    for (const std::uintmax_t bytes : {4096ull * 512, 4096ull * 512 + 4096}) {
        std::filesystem::resize_file(image, bytes);
        // The created machine is a temporary and is gone before the next round. One kept alive
        // would still hold the image, and the second Create would be refused as in use.
        EXPECT_TRUE(sim::SimPlatform::Create(*load.bench, {dir.path() / "state", 1.0}, &error))
            << error;
    }
}

TEST(BenchLoad, RefusedMachineLeavesTheStateFolderUntouched) {
    TempDir dir;
    // The good disk comes first, so a machine that prepared its disks one by one would already
    // have written for it when it reached the bad one. The images must be checked before anything
    // is made.
    const std::string bench = R"({"disks":[{"id":"ok","sectors":100},
        {"id":"d","image":"/nonexistent-tarvo/x.img","sectors":100}]})";
    auto load = sim::LoadBenchText(bench, "b.json");
    ASSERT_TRUE(load.bench) << load.error;
    std::string error;
    // A state folder that exists already and one still to be made.
    for (auto state : {dir.path(), dir.path() / "new"}) {
        auto platform = sim::SimPlatform::Create(*load.bench, {state, 1.0}, &error);
        EXPECT_FALSE(platform);
        EXPECT_NE(error.find("/disks/1/image"), std::string::npos) << error;
    }
    // One check serves both rounds: the existing folder must have gained no file, and the "new"
    // folder would itself be an entry if it had been made.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Two machines on one image (two tarvo-sim on one state folder, two
// tarvo-bench runs on one --image): the second is refused and told which
// process holds it.
TEST(BenchLoad, AnImageInUseByAnotherMachineIsRefused) {
    TempDir dir;
    // The image has a path of its own outside the state folders. The two machines below use
    // different state folders, so the image is the one thing they can clash over.
    const std::string bench = R"({"disks":[{"id":"d","sectors":4096,"image":")" +
                              (dir.path() / "shared.img").string() + R"("}]})";
    auto load = sim::LoadBenchText(bench, "b.json");
    ASSERT_TRUE(load.bench) << load.error;
    std::string error;
    auto first = sim::SimPlatform::Create(*load.bench, {dir.path() / "one", 1.0}, &error);
    ASSERT_TRUE(first) << error;
    // Both machines live in this process, so the holder reported is the test itself. The refusal
    // must therefore work within a single process, where traditional fcntl record locks alone
    // would not conflict.
    EXPECT_EQ(sim::ProcessHoldingFile(dir.path() / "shared.img"), ::getpid());
    auto second = sim::SimPlatform::Create(*load.bench, {dir.path() / "two", 1.0}, &error);
    EXPECT_FALSE(second);
    EXPECT_NE(error.find("/disks/0/image"), std::string::npos) << error;
    EXPECT_NE(error.find("in use by process " + std::to_string(::getpid())), std::string::npos)
        << error;
    // Destroying the first machine must release the image. Afterwards no holder is found, and the
    // create that was refused before succeeds with the same state folder, so the refusal left
    // nothing there that gets in the way.
    first.reset();
    EXPECT_FALSE(sim::ProcessHoldingFile(dir.path() / "shared.img"));
    EXPECT_TRUE(sim::SimPlatform::Create(*load.bench, {dir.path() / "two", 1.0}, &error)) << error;
}

TEST(BenchLoad, FileMessagesNameTheFile) {
    TempDir dir;
    const auto file = dir.path() / "broken.json";
    // The text is well-formed JSON and -5 is a valid number, so the mistake is found after
    // parsing. The message then gives the path of the value, not its line in the file.
    std::ofstream(file) << "{\n  \"disks\": [\n    {\"id\": \"d\", \"sectors\": -5}\n  ]\n}\n";
    auto load = sim::LoadBenchFile(file);
    EXPECT_FALSE(load.bench);
    // For a bench read from disk, the label at the start of the message is the full path as the
    // caller gave it.
    EXPECT_EQ(load.error, file.string() + ": /disks/0/sectors: must not be negative");
    // A file that is not there is reported through the same error field as a bad bench, with no
    // exception for the caller to catch.
    auto missing = sim::LoadBenchFile(dir.path() / "none.json");
    EXPECT_FALSE(missing.bench);
    EXPECT_NE(missing.error.find("none.json"), std::string::npos);
}

TEST(BenchLoad, HexIdsAndTimes) {
    // Ids may be given as hex text, with digits in either case, or as plain numbers, and one list
    // may mix the two forms. In decimal, 4660 is 0x1234 and 1033 is 0x0409.
    auto load = sim::LoadBenchText(R"({"localTime":"2021-03-15T14:30:45.678",
        "controllers":[{"id":"c","rootHub":{"name":"r","ports":[{"device":{"id":"u","vendorId":"0x1a2B","productId":4660,
        "configurationDescriptor":"09 02 20 00","languages":["0x0407",1033]}}]}}]})",
                                   "t");
    ASSERT_TRUE(load.bench) << load.error;
    // The reference points into load.bench, so load has to outlive it. The ASSERT above makes sure
    // that there is a bench to point into.
    const auto& d = *load.bench->controllers[0].rootHub->ports[0].device;
    EXPECT_EQ(d.vendorId, 0x1A2B);
    EXPECT_EQ(d.productId, 0x1234);
    // The descriptor text is read as hex bytes without a prefix, so "20" becomes 0x20, which is 32
    // and not 20.
    EXPECT_EQ(*d.configurationDescriptor, (std::vector<std::uint8_t>{9, 2, 0x20, 0}));
    EXPECT_EQ(d.languages, (std::vector<std::uint16_t>{0x0407, 0x0409}));
    // The three digits after the seconds are milliseconds, so ".678" gives 678.
    EXPECT_EQ(load.bench->localTime->millisecond, 678);
    // Month 13 has the right shape but is no real date, so the fields need a range check as well
    // as a format check. The time is written without a fraction, but only the place is checked.
    auto bad = sim::LoadBenchText(R"({"localTime":"2021-13-15T14:30:45"})", "t");
    EXPECT_NE(bad.error.find("/localTime"), std::string::npos) << bad.error;
}

} // namespace
