// Seeded random inputs for the descriptor parsing and the path parsing, run
// for a bounded time. Every input lives in a heap block of exactly its size,
// so that AddressSanitizer reports any read past its end. The seed is printed
// on failure; TARVO_FUZZ_SEED replays one.
#include "descriptor_builders.h"
#include "drive/usb_disk_path.h"
#include "fake_platform.h"
#include "usb/enum.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;

// Whichever of the two limits is reached first ends a run, so the number of iterations depends on
// the machine. A seed replays the same sequence of inputs, but a slower run may stop before it
// reaches the one that failed.
constexpr auto kBudget = std::chrono::milliseconds(700);
constexpr int kMaxIterations = 200000;

// Base 0 lets the variable hold decimal, 0x-prefixed hexadecimal or 0-prefixed octal, so the
// decimal value printed by the traces can be pasted back. Text that is not a number yields seed 0.
std::uint64_t Seed() {
    if (const char* text = std::getenv("TARVO_FUZZ_SEED")) {
        return std::strtoull(text, nullptr, 0);
    }
    return 0x7a12'5eedULL;
}

// A heap copy of exactly `size` bytes.
struct ExactBytes {
    explicit ExactBytes(const std::vector<std::uint8_t>& bytes)
        : size(bytes.size()), data(new std::uint8_t[bytes.size() == 0 ? 1 : bytes.size()]) {
        std::copy(bytes.begin(), bytes.end(), data.get());
    }
    // The span borrows the heap block, so it must not outlive this object.
    std::span<const std::uint8_t> span() const { return {data.get(), size}; }
    std::size_t size;
    std::unique_ptr<std::uint8_t[]> data;
};

// The text counterpart of ExactBytes. No terminating NUL is copied, so a parser that treats the
// view as a C string runs off the block and is reported.
struct ExactText {
    explicit ExactText(const std::string& text)
        : size(text.size()), data(new char[text.size() == 0 ? 1 : text.size()]) {
        std::memcpy(data.get(), text.data(), text.size());
    }
    std::string_view view() const { return {data.get(), size}; }
    std::size_t size;
    std::unique_ptr<char[]> data;
};

// All draws come from one engine, so an input depends on the number and order of the draws before
// it. Adding or moving a draw changes what an existing seed produces.
class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    // Returns 0 to n - 1. n must be at least 1, because 0 - 1 wraps to the largest size_t; callers
    // whose size may be 0 add to it first.
    std::size_t Below(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine_);
    }
    bool OneIn(std::size_t n) { return Below(n) == 0; }
    std::uint8_t Byte() { return static_cast<std::uint8_t>(Below(256)); }
    // Bytes that look like descriptors often enough to get past the checks.
    std::uint8_t DescriptorByte() {
        static constexpr std::uint8_t interesting[] = {0, 1, 2,  3,  4,    5,  7,
                                                       8, 9, 10, 11, 0x24, 255};
        return OneIn(2) ? interesting[Below(sizeof interesting)] : Byte();
    }

private:
    std::mt19937_64 engine_;
};

std::vector<std::uint8_t> RandomConfiguration(Random& random) {
    std::vector<std::uint8_t> bytes;
    if (random.OneIn(2)) {
        bytes = usbtest::MassStorageConfiguration(random.Byte(), random.Byte());
        for (std::size_t flips = random.Below(4); flips > 0 && !bytes.empty(); --flips) {
            bytes[random.Below(bytes.size())] = random.DescriptorByte();
        }
        // The new length is 0 to 7 bytes more than the old one, so this mostly truncates, cutting
        // descriptors in half. When it grows, the whole tail repeats one value.
        bytes.resize(random.Below(bytes.size() + 8), random.DescriptorByte());
    } else {
        bytes.resize(random.Below(80));
        for (auto& b : bytes) {
            b = random.DescriptorByte();
        }
    }
    return bytes;
}

// An ASSERT inside a step only returns from that step's lambda. The HasFailure check is what ends
// the loop, and it does so after EXPECT failures too, so the first bad input is not buried under
// later ones.
template <typename Step> void RunFor(Step step) {
    const auto start = Clock::now();
    for (int i = 0; i < kMaxIterations && Clock::now() - start < kBudget; ++i) {
        step();
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(Fuzz, ConfigurationWalkStaysInsideTheBlock) {
    const auto seed = Seed();
    SCOPED_TRACE(::testing::Message() << "TARVO_FUZZ_SEED=" << seed);
    Random random(seed);
    RunFor([&] {
        const ExactBytes block(RandomConfiguration(random));
        const auto indexes = ConfigurationStringIndexes(block.span());
        // Every named index is one byte of the block, at most one per 9 bytes.
        EXPECT_LE(indexes.size(), block.size / 9);
        // With the device's own three indexes at zero, only the configuration block can make
        // HasStringDescriptors true, so its answer must agree with the index list.
        platform::UsbDeviceDescriptor none;
        none.iManufacturer = none.iProduct = none.iSerialNumber = 0;
        const bool any =
            std::any_of(indexes.begin(), indexes.end(), [](std::uint8_t i) { return i != 0; });
        EXPECT_EQ(HasStringDescriptors(none, block.span()), any);
    });
}

TEST(Fuzz, StringRepliesAreKeptOnlyWhenWellFormed) {
    const auto seed = Seed() + 1;
    // Each test offsets the seed to get its own stream. The trace undoes the offset, so the
    // printed number is the one to put in the variable.
    SCOPED_TRACE(::testing::Message() << "TARVO_FUZZ_SEED=" << seed - 1);
    Random random(seed);
    RunFor([&] {
        // Twelve bytes precede the descriptor in a reply, followed here by 0 to 259 bytes of
        // payload.
        std::vector<std::uint8_t> bytes(12 + random.Below(260));
        for (auto& b : bytes) {
            b = random.DescriptorByte();
        }
        if (bytes.size() > 13 && random.OneIn(2)) {
            // The cast wraps for payloads above 255: a 270-byte block holds 258 payload bytes and
            // gets a bLength of 2, contradicting the returned count.
            bytes[12] = static_cast<std::uint8_t>(bytes.size() - 12); // plausible bLength
            bytes[13] = 3;
        }
        const ExactBytes block(bytes);
        // The claimed count may exceed the block by up to 19 bytes, as if a driver reported more
        // than it wrote.
        const std::size_t returned = random.Below(block.size + 20);
        const auto entry = StringEntryFromReply(block.span(), returned, 1, 0x0409);
        if (entry) {
            ASSERT_GE(entry->descriptor.size(), 2u);
            EXPECT_EQ(entry->descriptor.size(), entry->descriptor[0]);
            EXPECT_EQ(entry->descriptor.size() % 2, 0u);
            EXPECT_EQ(entry->descriptor[1], 3);
            // The count includes the 12 leading bytes, so a 4-byte descriptor may be kept only
            // when 16 was returned.
            EXPECT_EQ(entry->descriptor.size() + 12, returned);
        }
    });
}

// Whole requests against a device that answers with random bytes and byte
// counts; the strings it yields are then read back through GetString.
TEST(Fuzz, RequestsAgainstAGarbledDevice) {
    const auto seed = Seed() + 2;
    SCOPED_TRACE(::testing::Message() << "TARVO_FUZZ_SEED=" << seed - 2);
    Random random(seed);
    auto& fake = usbtest::InstallFakePlatform();
    // The handler shares the engine with the loop below, so its replies and the device indexes
    // form one replayable sequence.
    fake.usb_.handler = [&](platform::Handle,
                            std::span<std::uint8_t> block) -> std::optional<std::size_t> {
        if (random.OneIn(10)) {
            return std::nullopt;
        }
        const std::size_t data = block.size() - 12;
        const std::size_t filled = random.Below(data + 1);
        for (std::size_t i = 0; i < filled; ++i) {
            block[12 + i] = random.DescriptorByte();
        }
        if (filled >= 2 && random.OneIn(2)) {
            block[12] = static_cast<std::uint8_t>(std::min<std::size_t>(filled, 255));
            block[13] = random.OneIn(4) ? 2 : 3;
        }
        if (filled >= 4 && block[13] == 2 && random.OneIn(2)) {
            // The length is stored low byte first: a request with room for 300 bytes writes 0x2C,
            // then 0x01.
            block[14] = static_cast<std::uint8_t>(data & 0xFF); // wTotalLength as asked
            block[15] = static_cast<std::uint8_t>(data >> 8);
        }
        // One reply in three reports a count unrelated to what was filled in, possibly beyond the
        // block; the others report the true one.
        return random.OneIn(3) ? random.Below(block.size() + 40) : 12 + filled;
    };
    UsbTree tree;
    RunFor([&] {
        platform::UsbDeviceDescriptor device;
        device.iManufacturer = random.Byte() % 4;
        device.iProduct = random.Byte() % 4;
        device.iSerialNumber = random.Byte() % 4;
        // Kept in a local because the span taken from it must stay valid while GetAllStrings reads
        // it.
        const auto configuration = GetConfigurationDescriptor(1, 1, 0);
        const auto descriptor = configuration ? ConfigurationDescriptorOf(*configuration)
                                              : std::span<const std::uint8_t>{};
        auto strings = GetAllStrings(1, 1, device, descriptor);

        UsbTreeNode node;
        node.info.kind = UsbNodeInfo::kHubPort;
        node.info.connection.emplace();
        node.info.connection->deviceDescriptor = device;
        node.info.strings = std::move(strings);
        for (int kind = 0; kind < 3; ++kind) {
            // A null buffer asks for the size including the terminator, and 0 means there is no
            // such string. The second call then writes into a heap buffer of exactly that size, so
            // an overrun is reported.
            const std::size_t count = tree.GetString(&node, kind, nullptr);
            if (count == 0) {
                continue;
            }
            auto buffer = std::make_unique<char[]>(count);
            ASSERT_EQ(tree.GetString(&node, kind, buffer.get()), count);
            EXPECT_EQ(buffer[count - 1], '\0');
        }
    });
}

std::string MutatedPath(Random& random) {
    static const std::vector<std::string> seeds{
        "\\\\?\\usbstor#disk&ven_acme&prod_disk&rev_0100#a1b2c3&0#{53f56307-b6bf-11d0-94f2-"
        "00a0c91efb8b}",
        "\\\\?\\usbstor#disk&ven_acme&prod_disk#7&2a3b4c5d&0&0#{53f56307-b6bf-11d0-94f2-"
        "00a0c91efb8b}",
        "\\\\?\\usbstor#disk&ven_&prod_&rev_#&#",
    };
    static constexpr char alphabet[] = "&#_rev\\?usbstor{}-0179adfz ";
    std::string path = seeds[random.Below(seeds.size())];
    for (std::size_t edits = 1 + random.Below(6); edits > 0; --edits) {
        // The position may equal the length, which suits inserting and cutting; erasing and
        // overwriting need a character there, hence their checks. The + 1 also keeps Below's
        // argument nonzero once the path is empty.
        const std::size_t at = random.Below(path.size() + 1);
        // The - 1 leaves out the literal's terminating NUL.
        const char c = alphabet[random.Below(sizeof alphabet - 1)];
        switch (random.Below(4)) {
        case 0:
            path.insert(at, 1, c);
            break;
        case 1:
            if (at < path.size()) {
                path.erase(at, 1 + random.Below(4));
            }
            break;
        case 2:
            if (at < path.size()) {
                path[at] = c;
            }
            break;
        default:
            path.resize(at); // cut anywhere
            break;
        }
    }
    return path;
}

TEST(Fuzz, PathParsingNeverReadsPastTheEnd) {
    const auto seed = Seed() + 3;
    SCOPED_TRACE(::testing::Message() << "TARVO_FUZZ_SEED=" << seed - 3);
    Random random(seed);
    RunFor([&] {
        const std::string path = MutatedPath(random);
        const ExactText text(path);
        const auto parts = ParseUsbDiskPath(text.view());
        if (parts) {
            EXPECT_FALSE(parts->serial.empty());
            EXPECT_EQ(parts->vendor.find('&'), std::string::npos);
            for (const std::string* part :
                 {&parts->vendor, &parts->product, &parts->revision, &parts->serial}) {
                // Parts must be unaltered pieces of the input. An empty vendor, product or
                // revision passes, since an empty string is found anywhere.
                EXPECT_NE(path.find(*part), std::string::npos) << path;
            }
        }
        // The result is unchecked; the call is made so that AddressSanitizer can watch its reads
        // on the same text.
        const UsbIds ids = ParseUsbHardwareId(text.view());
        (void)ids;
    });
}

} // namespace
