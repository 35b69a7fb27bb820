#pragma once
// Small text helpers of the Linux backend: case, hexadecimal, the stable hash
// that synthesised instance identifiers carry, the identifier sanitising rule
// and UTF-8 to UTF-16 conversion.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linuxbackend {

std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// Trailing blanks, tabs, carriage returns and line feeds removed.
std::string TrimRight(std::string_view text);

// "%04X" / "%02X" style upper-case hexadecimal of the low `digits` nibbles.
std::string HexUpper(std::uint32_t value, int digits);
std::string HexLower(std::uint32_t value, int digits);
// Parses a hexadecimal number (an optional "0x" prefix, surrounding blanks
// allowed); nullopt for anything else or a value above 32 bits.
std::optional<std::uint32_t> ParseHex(std::string_view text);
// Parses a decimal unsigned number (surrounding blanks allowed).
std::optional<std::uint64_t> ParseDecimal(std::string_view text);

// FNV-1a, 32 bits: the "hash" part of synthesised instance identifiers
// ("7&2a3b4c5d&0"), stable across runs for the same input.
std::uint32_t StableHash(std::string_view text);

// An INQUIRY or descriptor text made fit for an instance identifier: trailing
// blanks removed, every blank turned into "_", and every character that would
// break the identifier grammar ("&", "#", "\", "/", ",", control and
// non-ASCII bytes) turned into "_".
std::string IdentifierPart(std::string_view text);

// A USB serial number as an instance-identifier part: blanks become "_";
// nullopt when it is empty or holds a character that an instance identifier
// cannot carry (then the device counts as having no serial number).
std::optional<std::string> SerialPart(std::string_view serial);

// UTF-8 to UTF-16 code units; invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// Splits on a separator, dropping empty pieces.
std::vector<std::string> Split(std::string_view text, char separator);

} // namespace linuxbackend
