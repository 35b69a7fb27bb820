#pragma once
// Text helpers of the USB and device-tree code: the conversion of UTF-16 texts
// from devices and drivers into the program's 8-bit texts (UTF-8 on this
// system), and the letter-case rules of the system's identifiers (ASCII only).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace usbtext {

// UTF-16 little-endian code units (two bytes each; an odd last byte is ignored)
// to UTF-8. Surrogate pairs become one character; an unpaired surrogate
// becomes U+FFFD. A NUL code unit becomes a 0 byte.
std::string Utf16LeToUtf8(std::span<const std::uint8_t> utf16le);

char AsciiLower(char c);
std::string AsciiLowerCopy(std::string_view text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// True when `text` begins with `prefix`, letter case ignored.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);

} // namespace usbtext
