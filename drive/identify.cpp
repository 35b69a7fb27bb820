/*
 * Decodes a private copy of IDENTIFY data into texts, vendor values and the logical sector size.
 * SetData replaces the copy and calls Decode, which clears the earlier results before filling them
 * in again. Reads of the copy go through WordAt and TakeText, which take bytes past its end as 0,
 * so short data gives empty or zero fields instead of stray memory.
 */
#include "drive/identify.h"

#include <algorithm>
#include <cstring>

namespace {

// Byte offsets of the fields in the IDENTIFY data.
constexpr std::size_t kSerialOffset = 20;      // words 10-19
constexpr std::size_t kFirmwareOffset = 46;    // words 23-26
constexpr std::size_t kModelOffset = 54;       // words 27-46
constexpr std::size_t kSectorSizeWord = 212;   // word 106
constexpr std::size_t kLogicalWordsLow = 234;  // words 117-118
constexpr std::size_t kVendorText12 = 258;     // words 129-134
constexpr std::size_t kVendorSignature = 280;  // word 140
constexpr std::size_t kVendorFlagsWord = 284;  // word 142
constexpr std::size_t kVendorWordOffset = 512; // second block, word 0
constexpr std::size_t kVendorText8 = 514;      // second block, words 1-4

// These masks apply to word 142 after its bytes are exchanged: 0x0800 here is bit 3 (0x0008) of
// the word as WordAt reads it.
constexpr std::uint16_t kFlagVendorText12 = 0x0800;
constexpr std::uint16_t kFlagVendorWord = 0x1000;

} // namespace

void TrimIdentifyText(char* text) {
    std::size_t start = 0;
    while (text[start] == ' ') {
        ++start;
    }
    // For a text of spaces alone, start already equals this length, so the loop below ends at once
    // and the result is empty.
    std::size_t end = std::strlen(text);
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\n')) {
        --end;
    }
    // The two ranges can overlap, which memmove allows and memcpy does not.
    std::memmove(text, text + start, end - start);
    text[end - start] = '\0';
}

void CIdentify::SetData(std::span<const std::uint8_t> source, unsigned blocks) {
    // The old copy is freed before source is read, so source must not point into it.
    m_pData.reset();
    m_nCopyBlocks = 0;
    const std::size_t available = source.size() / kBlockBytes;
    // The limit of 255 keeps the count within the 8-bit m_nCopyBlocks.
    const std::size_t taken = std::min<std::size_t>({blocks, available, 255});
    if (taken > 0) {
        const std::size_t bytes = taken * kBlockBytes;
        m_pData = std::make_unique<std::uint8_t[]>(bytes);
        std::memcpy(m_pData.get(), source.data(), bytes);
        m_nCopyBlocks = static_cast<std::uint8_t>(taken);
    }
    Decode(static_cast<unsigned>(taken));
}

void CIdentify::Decode(unsigned blocks) {
    m_wVendorWord = 0;
    m_szSerial[0] = '\0';
    m_szModel[0] = '\0';
    m_szVendorText[0] = '\0';
    m_szFirmware[0] = '\0';
    m_bValid = m_pData != nullptr;
    m_bVendorExt = false;
    m_nBlocks = static_cast<std::uint8_t>(std::min<unsigned>(blocks, m_nCopyBlocks));
    if (!m_bValid) {
        return;
    }

    // Has to be set before GetVendorFlags is called, which returns 0 while m_bVendorExt is false.
    m_bVendorExt = GetVendorSignature() == 0xFFFF;
    const std::uint16_t vendorFlags = GetVendorFlags();
    if (m_nBlocks > 1 && m_bVendorExt && (vendorFlags & kFlagVendorWord) != 0) {
        m_wVendorWord = WordAt(kVendorWordOffset);
    }

    if (m_nBlocks >= 2) {
        if ((vendorFlags & kFlagVendorText12) != 0) {
            TakeText(kVendorText12, 12, m_szVendorText);
        } else {
            // Also reached without the vendor extension, because the flags then read as 0.
            TakeText(kVendorText8, 8, m_szVendorText);
        }
    } else if (m_nBlocks == 1 && m_bVendorExt && (vendorFlags & kFlagVendorText12) != 0) {
        TakeText(kVendorText12, 12, m_szVendorText);
    }

    TakeText(kSerialOffset, 20, m_szSerial);
    TrimIdentifyText(m_szSerial);
    TakeText(kModelOffset, 40, m_szModel);
    TrimIdentifyText(m_szModel);
    TakeText(kFirmwareOffset, 8, m_szFirmware); // kept as the drive sent it
}

std::uint32_t CIdentify::GetLogicalSectorWords() const {
    if (!m_pData) {
        return 256;
    }
    const std::uint16_t word106 = WordAt(kSectorSizeWord);
    // For example, 0x5000 passes both tests, and words 117-118 holding 2048 and 0 give 2048 words,
    // or 4096 bytes; 0x4000 lacks bit 12 and gives 256.
    const bool wordsValid = (word106 & 0x8000) == 0 && (word106 & 0x4000) != 0;
    const bool longerThan256Words = (word106 & 0x1000) != 0;
    if (wordsValid && longerThan256Words) {
        return std::uint32_t{WordAt(kLogicalWordsLow)} |
               (std::uint32_t{WordAt(kLogicalWordsLow + 2)} << 16);
    }
    return 256;
}

std::uint16_t CIdentify::GetVendorSignature() const {
    return m_pData ? SwappedWordAt(kVendorSignature) : 0;
}

std::uint16_t CIdentify::GetVendorFlags() const {
    return (m_pData && m_bVendorExt) ? SwappedWordAt(kVendorFlagsWord) : 0;
}

std::uint16_t CIdentify::WordAt(std::size_t byteOffset) const {
    // With one block held, the last readable word starts at byte 510, and offset 512 gives 0.
    if (!m_pData || byteOffset + 2 > CopyBytes()) {
        return 0;
    }
    return static_cast<std::uint16_t>(m_pData[byteOffset] | (m_pData[byteOffset + 1] << 8));
}

std::uint16_t CIdentify::SwappedWordAt(std::size_t byteOffset) const {
    const std::uint16_t word = WordAt(byteOffset);
    return static_cast<std::uint16_t>((word >> 8) | (word << 8));
}

void CIdentify::TakeText(std::size_t byteOffset, std::size_t length, char* out) const {
    std::memset(out, 0, length + 1);
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t at = byteOffset + i;
        const std::uint8_t byte = (m_pData && at < CopyBytes()) ? m_pData[at] : 0;
        out[i] = static_cast<char>(byte);
        if (byte == 0) {
            break; // the zero is copied; the rest stays zero
        }
    }
    // Puts the characters in reading order: the stored bytes BADC become ABCD.
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        std::swap(out[i], out[i + 1]);
    }
    out[length] = '\0';
}
