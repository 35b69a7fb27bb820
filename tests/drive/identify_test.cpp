// IDENTIFY DEVICE decoding on small hand-made blocks.
#include "drive/identify.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Block = std::vector<std::uint8_t>;

// Stores `text` the way a drive does: `width` characters, space-padded, the
// first character of each pair in the high byte of its word.
void StoreText(Block& data, std::size_t offset, const std::string& text, std::size_t width) {
    // The resize both pads and cuts: text longer than width loses its end. Width must be even,
    // since the loop writes whole pairs.
    std::string padded = text;
    padded.resize(width, ' ');
    for (std::size_t i = 0; i < width; i += 2) {
        // "ABCD" at offset 54 is stored as B, A, D, C, so byte 56 holds the D.
        data[offset + i] = static_cast<std::uint8_t>(padded[i + 1]);
        data[offset + i + 1] = static_cast<std::uint8_t>(padded[i]);
    }
}

// Takes a word index, not a byte offset, and stores the low byte first: word 106 goes to bytes 212
// and 213. StoreText takes byte offsets, so the two must not be mixed up.
void StoreWord(Block& data, std::size_t word, std::uint16_t value) {
    data[2 * word] = static_cast<std::uint8_t>(value);
    data[2 * word + 1] = static_cast<std::uint8_t>(value >> 8);
}

// What the getters should return after SetData. The table fills this by position, so the order of
// the fields matters; those left out keep their defaults, which stand for no vendor word and
// 512-byte sectors.
struct Expected {
    std::string model;
    std::string serial;
    std::string firmware;
    std::string vendorText;
    std::uint16_t vendorWord = 0;
    std::uint32_t sectorBytes = 512;
};

struct Case {
    const char* name;
    // Number of 512-byte blocks to allocate and also the count passed to SetData, so the two agree
    // throughout the table.
    unsigned blocks;
    // Runs on a zeroed block, so a row writes just the words it is about and everything else
    // decodes as absent.
    std::function<void(Block&)> fill;
    Expected expected;
};

TEST(Identify, FreshObjectIsEmpty) {
    CIdentify identify;
    EXPECT_FALSE(identify.IsValid());
    // The sector size starts at 512 and not 0, so a caller may divide by it before any data was
    // set.
    EXPECT_EQ(identify.GetLogicalSectorBytes(), 512u);
    EXPECT_STREQ(identify.GetModel(), "");
    EXPECT_STREQ(identify.GetSerial(), "");
    EXPECT_STREQ(identify.GetFirmware(), "");
    EXPECT_STREQ(identify.GetVendorText(), "");
    EXPECT_EQ(identify.GetVendorSignature(), 0);
    EXPECT_EQ(identify.GetVendorFlags(), 0);
}

TEST(Identify, DecodingTable) {
    const Case cases[] = {
        {"model trimmed on both sides",
         1,
         [](Block& d) { StoreText(d, 54, "  ABC DRIVE 01", 40); },
         {"ABC DRIVE 01", "", "", ""}},
        {"model of spaces only", 1, [](Block& d) { StoreText(d, 54, "", 40); }, {"", "", "", ""}},
        {"trailing line feeds go, a leading one stays",
         1,
         [](Block& d) {
             // After padding, the line feeds are followed by spaces, so trimming has to remove
             // spaces and line feeds in any mix from the end. At the front just spaces go, which
             // is why the serial keeps its line feed.
             StoreText(d, 54, "HALVERN X1\n\n", 40);
             StoreText(d, 20, "\nSN 42", 20);
         },
         {"HALVERN X1", "\nSN 42", "", ""}},
        {"text stops at the first zero byte before the exchange",
         1,
         [](Block& d) {
             // Stored as B, A, D, C; once the D is zeroed, reading stops after B, A, and the
             // exchange turns that into AB. Exchanging first would give A, B, C before the zero.
             StoreText(d, 54, "ABCD", 40);
             d[56] = 0; // 'D', stored first in the second word
         },
         {"AB", "", "", ""}},
        {"serial trimmed, firmware kept with its spaces",
         1,
         [](Block& d) {
             StoreText(d, 20, "   WD-123456", 20);
             // Six characters in an eight-character field: the two padding spaces are expected
             // back, since firmware is not trimmed the way model and serial are.
             StoreText(d, 46, "FW1.0A", 8);
         },
         {"", "WD-123456", "FW1.0A  ", ""}},
        {"2048-word logical sectors",
         1,
         [](Block& d) {
             // 0x5000 sets bits 14 and 12. Bit 14 set with bit 15 clear marks the word as valid,
             // and bit 12 says that words 117-118 hold the sector size, counted in words: 2048
             // words are 4096 bytes.
             StoreWord(d, 106, 0x5000);
             StoreWord(d, 117, 2048);
         },
         {"", "", "", "", 0, 4096}},
        {"words 117-118 as one 32-bit value",
         1,
         [](Block& d) {
             // Word 117 is the low half and word 118 the high half: 1 << 16 is 65536 words, or
             // 131072 bytes. Reading word 117 alone would give 0.
             StoreWord(d, 106, 0x7000);
             StoreWord(d, 117, 0);
             StoreWord(d, 118, 1);
         },
         {"", "", "", "", 0, 131072}},
        {"word 106 without bit 12",
         1,
         [](Block& d) {
             // The word is valid but bit 12 is clear, so the 2048 in word 117 must be ignored and
             // the default of 512 stays.
             StoreWord(d, 106, 0x4000);
             StoreWord(d, 117, 2048);
         },
         {"", "", "", "", 0, 512}},
        {"word 106 with bit 15 set",
         1,
         [](Block& d) {
             // 0xD000 is bits 15, 14 and 12. Bit 12 alone would ask for the larger size, but the
             // validity check on bits 15 and 14 comes first.
             StoreWord(d, 106, 0xD000);
             StoreWord(d, 117, 2048);
         },
         {"", "", "", "", 0, 512}},
        {"word 106 without bit 14",
         1,
         [](Block& d) {
             StoreWord(d, 106, 0x1000);
             StoreWord(d, 117, 2048);
         },
         {"", "", "", "", 0, 512}},
        {"one block, vendor extension with the 12-character text",
         1,
         [](Block& d) {
             StoreWord(d, 140, 0xFFFF);
             d[284] = 0x08; // bit 11 of word 142 read big-endian
             StoreText(d, 258, "VENDOR TEXT", 12);
         },
         {"", "", "", "VENDOR TEXT "}},
        {"one block without the signature: no vendor text",
         1,
         [](Block& d) {
             // One bit away from 0xFFFF, so the test needs the full signature. Both flag bits are
             // set in the next line to show that they count for nothing without it.
             StoreWord(d, 140, 0xFFFE);
             d[284] = 0x18;
             StoreText(d, 258, "VENDOR TEXT", 12);
         },
         {"", "", "", ""}},
        {"one block, signature but no text flag",
         1,
         [](Block& d) {
             // The flags word stays zero here, so the text is in the block but nothing selects it.
             StoreWord(d, 140, 0xFFFF);
             StoreText(d, 258, "VENDOR TEXT", 12);
         },
         {"", "", "", ""}},
        {"two blocks: vendor word and 8-character text",
         2,
         [](Block& d) {
             StoreWord(d, 140, 0xFFFF);
             d[284] = 0x10; // bit 12: the vendor word is there
             // Word 256 is byte 512, the first word of the second block, and the 8-character text
             // follows at byte 514. The expected text keeps its spaces at both ends, as vendor
             // text is not trimmed.
             StoreWord(d, 256, 0xBEEF);
             StoreText(d, 514, "  HV 8", 8);
         },
         {"", "", "", "  HV 8  ", 0xBEEF}},
        {"two blocks: 12-character text selected",
         2,
         [](Block& d) {
             StoreWord(d, 140, 0xFFFF);
             // 0x18 sets bits 11 and 12 together: bit 12 brings the vendor word, and bit 11 picks
             // the 12-character text in the first block over the 8-character one in the second.
             d[284] = 0x18;
             StoreWord(d, 256, 0x1234);
             StoreText(d, 258, "TWELVE CHARS", 12);
             StoreText(d, 514, "EIGHT CH", 8);
         },
         {"", "", "", "TWELVE CHARS", 0x1234}},
        {"two blocks without the signature: no vendor word",
         2,
         [](Block& d) {
             // Without the signature the flag bit has no effect and the vendor word reads 0, yet
             // the 8-character text is still taken from the second block.
             d[284] = 0x10;
             StoreWord(d, 256, 0xBEEF);
             StoreText(d, 514, "EIGHT CH", 8);
         },
         {"", "", "", "EIGHT CH", 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block data(512 * c.blocks, 0);
        c.fill(data);
        CIdentify identify;
        identify.SetData(data, c.blocks);
        EXPECT_TRUE(identify.IsValid());
        EXPECT_EQ(identify.GetBlockCount(), c.blocks);
        EXPECT_EQ(identify.GetModel(), c.expected.model);
        EXPECT_EQ(identify.GetSerial(), c.expected.serial);
        EXPECT_EQ(identify.GetFirmware(), c.expected.firmware);
        EXPECT_EQ(identify.GetVendorText(), c.expected.vendorText);
        EXPECT_EQ(identify.GetVendorWord(), c.expected.vendorWord);
        EXPECT_EQ(identify.GetLogicalSectorBytes(), c.expected.sectorBytes);
        EXPECT_EQ(identify.GetLogicalSectorWords(), c.expected.sectorBytes / 2);
    }
}

// The texts fill their fields completely, with no padding and no zero byte after them in the
// block, so the getters must return strings ended by the decoder itself.
TEST(Identify, FullLengthTextsFitTheirFields) {
    Block data(512, 0);
    StoreText(data, 54, std::string(40, 'M'), 40);
    StoreText(data, 20, std::string(20, 'S'), 20);
    StoreText(data, 46, std::string(8, 'F'), 8);
    CIdentify identify;
    identify.SetData(data, 1);
    EXPECT_EQ(identify.GetModel(), std::string(40, 'M'));
    EXPECT_EQ(identify.GetSerial(), std::string(20, 'S'));
    EXPECT_EQ(identify.GetFirmware(), std::string(8, 'F'));
}

TEST(Identify, SignatureAndFlagsReadBigEndian) {
    Block data(512, 0);
    // The first byte is the high one here, giving 0x1234; StoreWord would place the bytes the
    // other way round.
    data[280] = 0x12;
    data[281] = 0x34;
    data[284] = 0x56;
    data[285] = 0x78;
    CIdentify identify;
    identify.SetData(data, 1);
    EXPECT_EQ(identify.GetVendorSignature(), 0x1234);
    EXPECT_EQ(identify.GetVendorFlags(), 0); // no extension
    // 0xFFFF reads the same in either byte order, so it turns the extension on without depending
    // on the order. The flag bytes have not changed; just now do they become visible.
    data[280] = data[281] = 0xFF;
    identify.SetData(data, 1);
    EXPECT_TRUE(identify.HasVendorExtension());
    EXPECT_EQ(identify.GetVendorFlags(), 0x5678);
}

// The copy never reaches past what the caller handed in.
TEST(Identify, TakesOnlyWholeBlocksPresent) {
    Block data(512, 0);
    StoreText(data, 54, "ONE BLOCK", 40);
    StoreWord(data, 140, 0xFFFF);
    // The signature and bit 12 promise a vendor word, but it would lie in the second block, which
    // the data lacks. The expected 0 shows that the missing block is not read.
    data[284] = 0x10;
    CIdentify identify;
    identify.SetData(data, 2); // claims two blocks, holds one
    EXPECT_EQ(identify.GetBlockCount(), 1u);
    EXPECT_STREQ(identify.GetModel(), "ONE BLOCK");
    EXPECT_EQ(identify.GetVendorWord(), 0);

    // 300 bytes hold no whole block, so this call also has to clear what the previous one decoded:
    // the model goes back to empty.
    identify.SetData(std::span(data).first(300), 1); // not even one block
    EXPECT_FALSE(identify.IsValid());
    EXPECT_STREQ(identify.GetModel(), "");
    EXPECT_EQ(identify.GetLogicalSectorBytes(), 512u);

    identify.SetData(data, 1);
    identify.Decode(5); // never more blocks than the copy holds
    EXPECT_EQ(identify.GetBlockCount(), 1u);
}

TEST(Identify, NewDataReplacesTheOld) {
    Block first(512, 0);
    StoreText(first, 54, "FIRST", 40);
    StoreWord(first, 106, 0x5000);
    StoreWord(first, 117, 2048);
    // Word 106 stays zero in this block, so the sector size must be reset to 512 during decoding;
    // otherwise the 4096 of the first block would remain.
    Block second(512, 0);
    StoreText(second, 54, "SECOND", 40);
    CIdentify identify;
    identify.SetData(first, 1);
    EXPECT_EQ(identify.GetLogicalSectorBytes(), 4096u);
    identify.SetData(second, 1);
    EXPECT_STREQ(identify.GetModel(), "SECOND");
    EXPECT_EQ(identify.GetLogicalSectorBytes(), 512u);
}

TEST(Identify, TrimRules) {
    // Leading spaces go, trailing spaces and line feeds go in any order, and a tab is kept. The
    // input of spaces alone checks that trimming stops at the start of the text.
    const std::pair<const char*, const char*> cases[] = {
        {"  a b  ", "a b"}, {"   ", ""}, {"", ""}, {"x\n \n", "x"}, {"\tx ", "\tx"},
    };
    for (const auto& [in, out] : cases) {
        // TrimIdentifyText edits its argument in place, so each literal is first copied into a
        // writable buffer, which is larger than the longest input.
        char text[32];
        std::strcpy(text, in);
        TrimIdentifyText(text);
        EXPECT_STREQ(text, out) << '"' << in << '"';
    }
}

} // namespace
