// Descriptor and string requests on hand-made descriptor blocks.
#include "descriptor_builders.h"
#include "fake_platform.h"
#include "usb/enum.h"

#include <gtest/gtest.h>

namespace {

using usbtest::Bytes;
using usbtest::ConfigurationDescriptor;
using usbtest::EndpointDescriptor;
using usbtest::FakeDevice;
using usbtest::InterfaceDescriptor;
using usbtest::StringDescriptor;

// Key of the device in the fake. The requests must carry this port back as the connection index,
// so a mixed-up or dropped argument shows as a value other than 3.
constexpr platform::Handle kHub = 7;
constexpr std::uint32_t kPort = 3;

// A test fills in what `device` answers, calls the function under test, then reads
// `fake.usb_.seen`, the log of the requests in the order they were sent.
class DescriptorRequests : public ::testing::Test {
protected:
    usbtest::FakePlatform& fake = usbtest::InstallFakePlatform();
    // Indexing creates the device entry, so a test starts from an empty device at this hub and
    // port. It must stay declared below `fake`, because members are initialised in declaration
    // order and this one reads `fake`.
    FakeDevice& device = fake.usb_.devices[{kHub, kPort}];
};

// ---------------------------------------------------------------------------
// The configuration walk

struct WalkCase {
    // Becomes part of the gtest case name, so it has to be unique within the suite and made of
    // letters, digits and underscores, without spaces.
    const char* name;
    Bytes configuration;
    // Index 0 is listed too: the walk reports the fields as they stand, and it is up to its
    // callers to treat 0 as "no string".
    std::vector<std::uint8_t> indexes; // what the walk names, in order
};

class ConfigurationWalk : public ::testing::TestWithParam<WalkCase> {};

// A malformed descriptor is no error for the caller: the walk returns the indexes gathered up to
// that point, and later descriptors are not looked at.
TEST_P(ConfigurationWalk, NamesTheStringIndexesUntilItEndsOrStops) {
    const WalkCase& c = GetParam();
    EXPECT_EQ(ConfigurationStringIndexes(c.configuration), c.indexes);
}

// Interfaces of 9 and 11 bytes are accepted, one of 10 ends the walk, and a configuration must be
// 9. Lengths are checked against the smaller of wTotalLength and the bytes present. In the case
// running past the total, the block is 9 + 9 + 4 = 22 bytes and the last descriptor starts at 18
// claiming 20, so it would end at 38. With a total of 18 the second interface lies outside,
// although its bytes are there. A zero length must end the walk, since it would never advance.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ConfigurationWalk,
    ::testing::Values(
        WalkCase{"MassStorage", usbtest::MassStorageConfiguration(5, 4), {5, 4}},
        WalkCase{"InterfaceOfLength11",
                 ConfigurationDescriptor(0, {InterfaceDescriptor(6, 11)}),
                 {0, 6}},
        WalkCase{"InterfaceOfLength10StopsBeforeLaterIndexes",
                 ConfigurationDescriptor(1, {InterfaceDescriptor(6, 10), InterfaceDescriptor(7)}),
                 {1}},
        WalkCase{"ConfigurationOfLength8Stops", ConfigurationDescriptor(3, {}, -1, 8), {}},
        WalkCase{"SecondConfigurationOfWrongLengthStops",
                 ConfigurationDescriptor(1, {InterfaceDescriptor(2), Bytes{8, 2, 0, 0, 0, 0, 9, 0},
                                             InterfaceDescriptor(3)}),
                 {1, 2}},
        WalkCase{"ZeroLengthDescriptorEndsTheWalk",
                 ConfigurationDescriptor(1, {Bytes{0, 0x24, 0, 0}, InterfaceDescriptor(2)}),
                 {1}},
        WalkCase{"ZeroLengthInterfaceEndsTheWalk",
                 ConfigurationDescriptor(1, {Bytes{0, 4, 0, 0}, InterfaceDescriptor(2)}),
                 {1}},
        WalkCase{"DescriptorRunningPastTotalLengthStops",
                 ConfigurationDescriptor(1, {InterfaceDescriptor(2), Bytes{20, 0x24, 1, 2}}),
                 {1, 2}},
        WalkCase{"TotalLengthShorterThanTheBlockBoundsTheWalk",
                 ConfigurationDescriptor(1, {InterfaceDescriptor(2), InterfaceDescriptor(3)}, 18),
                 {1, 2}},
        WalkCase{"TotalLengthLongerThanTheBlockReadsOnlyWhatIsThere",
                 ConfigurationDescriptor(1, {InterfaceDescriptor(2), Bytes{9, 4}}, 400),
                 {1, 2}},
        WalkCase{"ClassDescriptorsNameNothing",
                 ConfigurationDescriptor(0, {Bytes{5, 0x24, 9, 9, 9}, EndpointDescriptor(0x81),
                                             InterfaceDescriptor(9)}),
                 {0, 9}},
        WalkCase{"TooShortForTotalLength", Bytes{9, 2, 9}, {}}, WalkCase{"Empty", Bytes{}, {}}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// Either source is enough for a yes: one nonzero index in the device descriptor, or one that the
// configuration walk reaches.
TEST(HasStringDescriptors, AnswersFromTheDeviceOrTheConfiguration) {
    platform::UsbDeviceDescriptor none;
    // The three indexes are cleared by hand so that the result depends on nothing but the
    // configuration passed beside them.
    none.iManufacturer = none.iProduct = none.iSerialNumber = 0;
    platform::UsbDeviceDescriptor serialOnly = none;
    serialOnly.iSerialNumber = 3;

    const Bytes interfaceNamesFour = ConfigurationDescriptor(0, {InterfaceDescriptor(4)});
    const Bytes nothingNamed = usbtest::MassStorageConfiguration(0, 0);
    // The 10-byte interface stops the walk, so index 4 behind it is not reached and the answer is
    // no, although the bytes do hold a string index.
    const Bytes namedAfterStop =
        ConfigurationDescriptor(0, {InterfaceDescriptor(0, 10), InterfaceDescriptor(4)});

    EXPECT_TRUE(HasStringDescriptors(serialOnly, {}));
    EXPECT_TRUE(HasStringDescriptors(none, interfaceNamesFour));
    EXPECT_FALSE(HasStringDescriptors(none, nothingNamed));
    EXPECT_FALSE(HasStringDescriptors(none, namedAfterStop));
}

// ---------------------------------------------------------------------------
// The configuration requests

TEST_F(DescriptorRequests, ConfigurationComesInTwoRequestsWithTheHeaderFilledIn) {
    // 32 bytes in all: configuration 9, interface 9 and two endpoints of 7. The sizes expected
    // below follow from this.
    device.configuration = usbtest::MassStorageConfiguration(0, 4);
    const auto block = GetConfigurationDescriptor(kHub, kPort, 0);
    ASSERT_TRUE(block);
    // The block keeps the 12-byte request header in front of the descriptor: 4 bytes of connection
    // index and 8 of setup packet. Here that makes 12 + 32 = 44 bytes, and
    // ConfigurationDescriptorOf gives the part behind the header.
    EXPECT_EQ(block->size(), 12 + device.configuration.size());
    const auto descriptor = ConfigurationDescriptorOf(*block);
    EXPECT_EQ(Bytes(descriptor.begin(), descriptor.end()), device.configuration);

    ASSERT_EQ(fake.usb_.seen.size(), 2u);
    for (const auto& seen : fake.usb_.seen) {
        EXPECT_EQ(seen.connectionIndex, kPort);
        EXPECT_EQ(seen.bmRequest, 0);
        EXPECT_EQ(seen.bRequest, 0);
        // The high byte of wValue holds the descriptor type, 2 for a configuration, and the low
        // byte the configuration index.
        EXPECT_EQ(seen.type, 2);
        EXPECT_EQ(seen.index, 0);
        EXPECT_EQ(seen.wIndex, 0);
    }
    // The first request asks for the 9 fixed bytes alone, 12 + 9 = 21 with the header, because the
    // full size is not known until wTotalLength has been read from them. The second asks for
    // exactly that total.
    EXPECT_EQ(fake.usb_.seen[0].wLength, 9);
    EXPECT_EQ(fake.usb_.seen[0].blockSize, 21u);
    EXPECT_EQ(fake.usb_.seen[1].wLength, device.configuration.size());
    EXPECT_EQ(fake.usb_.seen[1].blockSize, 12 + device.configuration.size());
}

TEST_F(DescriptorRequests, ConfigurationIndexGoesIntoTheLowByteOfWValue) {
    device.configuration = usbtest::MassStorageConfiguration();
    ASSERT_TRUE(GetConfigurationDescriptor(kHub, kPort, 5));
    // 5 differs from the index 0 used elsewhere, so an index that was dropped or landed in the
    // type byte would be noticed.
    EXPECT_EQ(fake.usb_.seen[0].index, 5);
}

struct ConfigurationReplyCase {
    const char* name;
    // Replies in request order, each a descriptor and an optional count of bytes returned. That
    // count includes the 12-byte header.
    std::vector<FakeDevice::Override> replies;
    // Tells where the fetch gave up: 1 means the first reply was refused and no full-size request
    // followed, 2 that the second reply was refused.
    std::size_t requestsSent;
};

// The parameter comes through WithParamInterface because DescriptorRequests already derives from
// testing::Test; TestWithParam would bring in a second Test base.
class ConfigurationReplies : public DescriptorRequests,
                             public ::testing::WithParamInterface<ConfigurationReplyCase> {};

TEST_P(ConfigurationReplies, ABadReplyGivesNoBlock) {
    device.configuration = usbtest::MassStorageConfiguration();
    device.configurationReplies = GetParam().replies;
    EXPECT_FALSE(GetConfigurationDescriptor(kHub, kPort, 0));
    EXPECT_EQ(fake.usb_.seen.size(), GetParam().requestsSent);
}

const Bytes kConfig32 = usbtest::MassStorageConfiguration();
// The same 32 bytes as kConfig32 except that wTotalLength says 40, so the two differ in nothing
// but the claimed size.
const Bytes kConfig32Claiming40 = ConfigurationDescriptor(
    0, {InterfaceDescriptor(0), EndpointDescriptor(0x81), EndpointDescriptor(2)}, 40);

// A total of 8 is less than the configuration descriptor itself. The short replies return 20 of 21
// bytes and 40 of 44. In the last case the count of 44 is right, so what refuses the block is the
// total changing from 32 to 40 between the two requests.
INSTANTIATE_TEST_SUITE_P(
    Replies, ConfigurationReplies,
    ::testing::Values(
        ConfigurationReplyCase{"TotalLength8", {{ConfigurationDescriptor(0, {}, 8), {}}}, 1},
        ConfigurationReplyCase{"FirstReplyShort", {{kConfig32, std::size_t{20}}}, 1},
        ConfigurationReplyCase{
            "SecondReplyShort", {{kConfig32, {}}, {kConfig32, std::size_t{40}}}, 2},
        ConfigurationReplyCase{"SecondTotalLengthDiffers",
                               {{kConfig32, {}}, {kConfig32Claiming40, std::size_t{44}}},
                               2}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// An empty optional from the handler stands for a request that failed, as opposed to one that
// succeeded with too few bytes.
TEST_F(DescriptorRequests, AFailedRequestGivesNoBlock) {
    fake.usb_.handler = [](platform::Handle, std::span<std::uint8_t>) {
        return std::optional<std::size_t>{};
    };
    EXPECT_FALSE(GetConfigurationDescriptor(kHub, kPort, 0));
}

// ---------------------------------------------------------------------------
// String descriptors

struct StringReplyCase {
    const char* name;
    Bytes reply;
    // Set where the count must disagree with the bytes supplied, such as 13 for a single
    // descriptor byte behind the header.
    std::optional<std::size_t> returned; // default: 12 + what was copied
    bool kept;
};

class StringReplies : public DescriptorRequests,
                      public ::testing::WithParamInterface<StringReplyCase> {};

// Covers both outcomes: a kept entry must match the reply, and the request itself is checked even
// when the reply was refused.
TEST_P(StringReplies, AreCheckedBeforeTheyAreKept) {
    const auto& c = GetParam();
    device.stringOverrides[{2, 0x0409}] = {c.reply, c.returned};
    const auto entry = GetStringDescriptor(kHub, kPort, 2, 0x0409);
    ASSERT_EQ(entry.has_value(), c.kept);
    if (entry) {
        EXPECT_EQ(entry->index, 2);
        EXPECT_EQ(entry->languageId, 0x0409);
        // Exactly bLength bytes are stored, without the request header or the unused rest of the
        // 255-byte buffer.
        EXPECT_EQ(entry->descriptor, Bytes(c.reply.begin(), c.reply.begin() + c.reply[0]));
    }
    const auto& seen = fake.usb_.seen.at(0);
    EXPECT_EQ(seen.type, 3);
    EXPECT_EQ(seen.index, 2);
    EXPECT_EQ(seen.wIndex, 0x0409);
    // bLength is one byte, so 255 covers the longest string descriptor in a single request; the
    // block is 12 + 255 = 267 bytes.
    EXPECT_EQ(seen.wLength, 255);
    EXPECT_EQ(seen.blockSize, 267u);
}

// A reply is kept when its type is 3, its length is even and bLength equals the bytes returned
// less the header. A bare `2, 3` is a valid empty string. In "LengthDiffersFromBytesReturned" 4
// bytes arrive while bLength says 6. A count of 300 exceeds the 267-byte block and must be refused
// before it is used as a size.
INSTANTIATE_TEST_SUITE_P(
    Replies, StringReplies,
    ::testing::Values(
        StringReplyCase{"Text", StringDescriptor(u"AB 12"), {}, true},
        StringReplyCase{"EmptyStringIsKept", Bytes{2, 3}, {}, true},
        StringReplyCase{"OddLength", Bytes{5, 3, 'A', 0, 'B'}, {}, false},
        StringReplyCase{"WrongType", Bytes{4, 2, 'A', 0}, {}, false},
        StringReplyCase{"LengthDiffersFromBytesReturned", Bytes{6, 3, 'A', 0}, {}, false},
        StringReplyCase{"OneByteCame", Bytes{2, 3}, std::size_t{13}, false},
        StringReplyCase{"NothingCame", Bytes{0, 3}, std::size_t{12}, false},
        StringReplyCase{"MoreThanTheBlockReported", Bytes{2, 3}, std::size_t{300}, false}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(DescriptorRequests, AllStringsComeInFetchOrderInEveryLanguage) {
    platform::UsbDeviceDescriptor dd;
    dd.iManufacturer = 1;
    dd.iProduct = 2;
    dd.iSerialNumber = 3;
    // iConfiguration 0 names nothing; the interface repeats the product index.
    device.configuration = usbtest::MassStorageConfiguration(0, 2);
    // The order of this list matters: it is the order in which the languages are fetched for an
    // index.
    device.strings[{0, 0}] = usbtest::LanguageList({0x0409, 0x0407});
    for (std::uint8_t index : {1, 2, 3}) {
        device.strings[{index, 0x0409}] = StringDescriptor(u"en");
        device.strings[{index, 0x0407}] = StringDescriptor(u"de");
    }
    device.stringOverrides[{3, 0x0407}] = {Bytes{5, 3, 'x', 0, 'y'}, {}}; // dropped

    const auto list = GetAllStrings(kHub, kPort, dd, device.configuration);
    ASSERT_TRUE(list);
    std::vector<std::pair<int, int>> order;
    for (const auto& entry : *list) {
        order.emplace_back(entry.index, entry.languageId);
    }
    // The language list itself comes first as entry {0, 0}. Index 2 appears twice, since the
    // interface's repeat of it is fetched again and not merged, and {3, 0x0407} is absent because
    // its reply has an odd length.
    const std::vector<std::pair<int, int>> expected{{0, 0},      {1, 0x0409}, {1, 0x0407},
                                                    {2, 0x0409}, {2, 0x0407}, {3, 0x0409},
                                                    {2, 0x0409}, {2, 0x0407}};
    EXPECT_EQ(order, expected);
    // Asked for, in order: the list, 1, 2, 3 and the interface's 2, each in both languages.
    EXPECT_EQ(fake.usb_.seen.size(), 9u);
    // Request 6 is the one whose reply was dropped: it was sent, and its failure did not keep the
    // two requests for the interface's string from following.
    EXPECT_EQ(fake.usb_.seen[6].index, 3);
    EXPECT_EQ(fake.usb_.seen[6].wIndex, 0x0407);
}

TEST_F(DescriptorRequests, InterfaceStringAloneStillGivesAList) {
    platform::UsbDeviceDescriptor dd;
    // With no index in the device descriptor, the fetch depends on the configuration walk finding
    // the interface's 4.
    dd.iManufacturer = dd.iProduct = dd.iSerialNumber = 0;
    device.configuration = ConfigurationDescriptor(0, {InterfaceDescriptor(4)});
    device.strings[{0, 0}] = usbtest::LanguageList({0x0409});
    device.strings[{4, 0x0409}] = StringDescriptor(u"Bulk-Only");
    const auto list = GetAllStrings(kHub, kPort, dd, device.configuration);
    ASSERT_TRUE(list);
    // Entry 0 is the language list, so the string itself is at position 1.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].index, 4);
}

TEST_F(DescriptorRequests, NoLanguageListMeansNoStringsAtAll) {
    platform::UsbDeviceDescriptor dd;
    device.strings[{1, 0x0409}] = StringDescriptor(u"Acme");
    // The language list has an odd length and is refused. Without a language there is nothing to
    // ask for, so the string at index 1 is not requested and the request count stays at 1.
    device.stringOverrides[{0, 0}] = {Bytes{5, 3, 9, 4, 0}, {}};
    EXPECT_FALSE(GetAllStrings(kHub, kPort, dd, {}));
    EXPECT_EQ(fake.usb_.seen.size(), 1u);
}

// ---------------------------------------------------------------------------
// GetString on a node

UsbTreeNode& PortNode(UsbTreeNode& node, const platform::UsbDeviceDescriptor& dd,
                      UsbStringList strings, std::uint32_t kind = UsbNodeInfo::kHubPort) {
    // Gives the node what GetString reads: its kind, the device descriptor with the string
    // indexes, and the fetched strings. The connection must be emplaced before its descriptor is
    // assigned, as it is an optional.
    node.info.kind = kind;
    node.info.connection.emplace();
    node.info.connection->deviceDescriptor = dd;
    node.info.strings = std::move(strings);
    return node;
}

UsbStringEntry Entry(std::uint8_t index, std::uint16_t language, Bytes descriptor) {
    UsbStringEntry entry;
    entry.index = index;
    entry.languageId = language;
    entry.descriptor = std::move(descriptor);
    return entry;
}

TEST(UsbTreeGetString, CountsTheTerminatorAndFillsExactlyThatMany) {
    platform::UsbDeviceDescriptor dd;
    dd.iManufacturer = 1;
    dd.iProduct = 2;
    dd.iSerialNumber = 3;
    UsbTreeNode node;
    // The list puts 0x0407 first, so "Greetings" in 0x0409 must not be chosen. Entry 2 is an empty
    // string, and entry 3 begins with the lone high surrogate 0xD800.
    PortNode(node, dd,
             {Entry(0, 0, usbtest::LanguageList({0x0407, 0x0409})),
              Entry(1, 0x0407, StringDescriptor(u"Gr\u00fc\u00dfe \U0001F4BE")),
              Entry(1, 0x0409, StringDescriptor(u"Greetings")), Entry(2, 0x0407, Bytes{2, 3}),
              Entry(3, 0x0407, Bytes{8, 3, 0x00, 0xD8, 'A', 0, 'B', 0})});
    UsbTree tree;

    // The first listed language; UTF-8 needs more bytes than UTF-16 units here.
    const std::string expected = "Gr\xc3\xbc\xc3\x9f"
                                 "e \xf0\x9f\x92\xbe";
    // A null buffer asks for the size alone. The text is 8 UTF-16 units but 2 + 2 + 2 + 1 + 1 + 4
    // = 12 UTF-8 bytes, so the count is 13 with the terminator; a buffer sized from the UTF-16
    // length would be too small.
    const std::size_t count = tree.GetString(&node, UsbTree::kManufacturer, nullptr);
    ASSERT_EQ(count, expected.size() + 1);
    auto buffer = std::make_unique<char[]>(count); // exact size: ASan sees any overrun
    EXPECT_EQ(tree.GetString(&node, UsbTree::kManufacturer, buffer.get()), count);
    EXPECT_EQ(std::string(buffer.get()), expected);

    // An empty string counts only its terminator.
    char one = 'x';
    EXPECT_EQ(tree.GetString(&node, UsbTree::kProduct, nullptr), 1u);
    EXPECT_EQ(tree.GetString(&node, UsbTree::kProduct, &one), 1u);
    EXPECT_EQ(one, '\0');

    // An unpaired surrogate becomes U+FFFD rather than invalid bytes.
    EXPECT_EQ(tree.StringOf(&node, UsbTree::kSerialNumber), "\xef\xbf\xbd"
                                                            "AB");

    // 0 means there is no string, which callers can tell from the 1 of an empty string. An unknown
    // selector and a null node both give it.
    EXPECT_EQ(tree.GetString(&node, 3, nullptr), 0u);
    EXPECT_EQ(tree.GetString(nullptr, UsbTree::kProduct, nullptr), 0u);
}

// The text ends at its first NUL; the count and the filled bytes agree.
TEST(UsbTreeGetString, TextEndsAtTheFirstNul) {
    platform::UsbDeviceDescriptor dd;
    dd.iManufacturer = 1;
    dd.iProduct = 2;
    dd.iSerialNumber = 3;
    UsbTreeNode node;
    // The explicit lengths are needed to keep the embedded NULs: built from the pointer alone, a
    // u16string would end at the first one.
    PortNode(node, dd,
             {Entry(0, 0, usbtest::LanguageList({0x0409})),
              Entry(1, 0x0409, StringDescriptor(std::u16string(u"AB\0CD", 5))),
              Entry(2, 0x0409, StringDescriptor(std::u16string(u"\0X", 2))),
              Entry(3, 0x0409, StringDescriptor(std::u16string(u"HV0002\0", 7)))});
    UsbTree tree;
    ASSERT_EQ(tree.GetString(&node, UsbTree::kManufacturer, nullptr), 3u);
    // Prefilled so that a terminator left unwritten would show; the comparison covers all 3 bytes,
    // not just the text before the NUL.
    char buffer[3] = {'x', 'x', 'x'};
    EXPECT_EQ(tree.GetString(&node, UsbTree::kManufacturer, buffer), 3u);
    EXPECT_EQ(std::string(buffer, 3), std::string("AB\0", 3));
    EXPECT_EQ(tree.GetString(&node, UsbTree::kProduct, nullptr), 1u);
    EXPECT_EQ(tree.StringOf(&node, UsbTree::kSerialNumber), "HV0002");
}

TEST(UsbTreeGetString, NoneForRootHubsMissingIndexesAndMissingEntries) {
    platform::UsbDeviceDescriptor dd;
    dd.iManufacturer = 0;
    dd.iProduct = 2;
    dd.iSerialNumber = 5;
    UsbStringList strings{Entry(0, 0, usbtest::LanguageList({0x0409})),
                          Entry(2, 0x0409, StringDescriptor(u"Disk"))};
    UsbTree tree;

    UsbTreeNode rootHub;
    // The same descriptor and strings serve the external hub below, so the kind alone makes the
    // difference between 0 and "Disk".
    PortNode(rootHub, dd, strings, UsbNodeInfo::kRootHub);
    EXPECT_EQ(tree.GetString(&rootHub, UsbTree::kProduct, nullptr), 0u);

    UsbTreeNode externalHub;
    PortNode(externalHub, dd, strings, UsbNodeInfo::kExternalHub);
    EXPECT_EQ(tree.StringOf(&externalHub, UsbTree::kProduct), "Disk");

    UsbTreeNode port;
    PortNode(port, dd, strings);
    EXPECT_EQ(tree.GetString(&port, UsbTree::kManufacturer, nullptr), 0u); // index 0
    EXPECT_EQ(tree.GetString(&port, UsbTree::kSerialNumber, nullptr), 0u); // no entry 5

    UsbTreeNode noStrings;
    PortNode(noStrings, dd, {});
    // PortNode stored a list that is present but empty; the reset makes it absent, the state of a
    // node whose strings were not fetched.
    noStrings.info.strings.reset();
    EXPECT_EQ(tree.GetString(&noStrings, UsbTree::kProduct, nullptr), 0u);
}

TEST(ConnectionInfoFromLegacy, CopiesEveryFieldAndDerivesTheSpeed) {
    platform::UsbConnectionInfo legacy;
    legacy.connectionIndex = 4;
    legacy.deviceDescriptor.idVendor = 0x1234;
    legacy.deviceDescriptor.iSerialNumber = 3;
    legacy.currentConfigurationValue = 1;
    legacy.deviceIsHub = true;
    legacy.deviceAddress = 9;
    legacy.numberOfOpenPipes = 2;
    legacy.connectionStatus = platform::UsbConnectionStatus::DeviceConnected;
    legacy.pipes.resize(2);
    // Set on the second pipe, so the check below needs the pipe contents to be copied and not
    // merely their number.
    legacy.pipes[1].scheduleOffset = 77;

    legacy.lowSpeed = false;
    auto info = ConnectionInfoFromLegacy(legacy);
    EXPECT_EQ(info.connectionIndex, 4u);
    EXPECT_EQ(info.deviceDescriptor.idVendor, 0x1234);
    EXPECT_EQ(info.deviceDescriptor.iSerialNumber, 3);
    EXPECT_EQ(info.currentConfigurationValue, 1);
    EXPECT_TRUE(info.deviceIsHub);
    EXPECT_EQ(info.deviceAddress, 9);
    EXPECT_EQ(info.numberOfOpenPipes, 2u);
    EXPECT_EQ(info.connectionStatus, platform::UsbConnectionStatus::DeviceConnected);
    ASSERT_EQ(info.pipes.size(), 2u);
    EXPECT_EQ(info.pipes[1].scheduleOffset, 77u);
    // The legacy structure has just a low-speed flag, from which the speed is derived: false gives
    // 1 and true gives 0.
    EXPECT_EQ(info.speed, 1);

    legacy.lowSpeed = true;
    EXPECT_EQ(ConnectionInfoFromLegacy(legacy).speed, 0);
}

} // namespace
