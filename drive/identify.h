#pragma once
// CIdentify: keeps a copy of a drive's IDENTIFY DEVICE data and decodes from it
// the model, serial number, firmware revision, the vendor extension and the
// logical sector size.
//
// The data is a sequence of 512-byte blocks of 256 little-endian 16-bit words.
// Texts hold two characters per word with the first character in the high
// byte. The data comes from a device: every read is bounds-checked against the
// copy, and a word past its end reads as 0.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

class CIdentify {
public:
    static constexpr std::size_t kBlockBytes = 512;

    CIdentify() = default;
    virtual ~CIdentify() = default;
    CIdentify(const CIdentify&) = delete;
    CIdentify& operator=(const CIdentify&) = delete;

    // Replaces the copy with `blocks` 512-byte blocks taken from `source` and
    // decodes it. Only whole blocks present in `source` are taken; with none
    // the object is left without a copy (as after construction).
    void SetData(std::span<const std::uint8_t> source, unsigned blocks);
    // Recomputes every field from the first `blocks` blocks of the copy (never
    // more blocks than the copy holds).
    void Decode(unsigned blocks);

    const char* GetModel() const { return m_szModel; }
    const char* GetSerial() const { return m_szSerial; }
    const char* GetFirmware() const { return m_szFirmware; }
    const char* GetVendorText() const { return m_szVendorText; }
    std::uint16_t GetVendorWord() const { return m_wVendorWord; }
    bool IsValid() const { return m_bValid; }
    bool HasVendorExtension() const { return m_bVendorExt; }
    unsigned GetBlockCount() const { return m_nBlocks; }

    // Logical sector size in 16-bit words: words 117-118 when word 106 has bit
    // 15 clear and bits 14 and 12 set; 256 in every other case and without a
    // copy. The value is the drive's own and is passed on unchecked: callers
    // that size a transfer by it check it against the disk first.
    std::uint32_t GetLogicalSectorWords() const;
    std::uint32_t GetLogicalSectorBytes() const { return 2 * GetLogicalSectorWords(); }
    // Word 140 with its bytes exchanged; 0 without a copy.
    std::uint16_t GetVendorSignature() const;
    // Word 142 with its bytes exchanged when the vendor extension is present;
    // 0 otherwise.
    std::uint16_t GetVendorFlags() const;

private:
    std::uint16_t WordAt(std::size_t byteOffset) const;
    std::uint16_t SwappedWordAt(std::size_t byteOffset) const;
    // Takes `length` characters of text at `byteOffset` into `out` (room for
    // length + 1): stops at the first zero byte, exchanges each byte pair and
    // terminates.
    void TakeText(std::size_t byteOffset, std::size_t length, char* out) const;
    std::size_t CopyBytes() const { return std::size_t{m_nCopyBlocks} * kBlockBytes; }

    bool m_bVendorExt = false;
    bool m_bValid = false;
    std::unique_ptr<std::uint8_t[]> m_pData; // m_nCopyBlocks × 512 bytes, or null
    std::uint16_t m_wVendorWord = 0;
    std::uint8_t m_nBlocks = 0;     // blocks decoded
    std::uint8_t m_nCopyBlocks = 0; // blocks held in m_pData
    char m_szSerial[21] = {};
    char m_szModel[41] = {};
    char m_szVendorText[13] = {};
    char m_szFirmware[9] = {};
};

// Removes leading spaces, then trailing spaces and line feeds, and moves what
// is left to the start of the zero-terminated text.
void TrimIdentifyText(char* text);
