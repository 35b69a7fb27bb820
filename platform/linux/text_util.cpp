/*
 * Converts, compares, parses and sanitises short texts byte by byte, without consulting the
 * locale. Case changes and blank tests know ASCII only, so the bytes of multi-byte UTF-8
 * characters pass through them unchanged. The functions share no state, and the parsers answer
 * nullopt instead of a partial value when a character does not fit.
 */
#include "platform/linux/text_util.h"

#include <cstdio>

namespace linuxbackend {

namespace {
char LowerChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char UpperChar(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view TrimBoth(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}
} // namespace

std::string ToLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = LowerChar(c);
    }
    return out;
}

std::string ToUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = UpperChar(c);
    }
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // Equal lengths are needed before the loop, which uses one index for both texts.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerChar(a[i]) != LowerChar(b[i])) {
            return false;
        }
    }
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    // The size test comes first so that substr yields a piece as long as the prefix; an empty
    // prefix matches every text.
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string TrimRight(std::string_view text) {
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// `digits` is a minimum width: 0x1F with 4 gives "001F", while a value with more digits is printed
// in full.
std::string HexUpper(std::uint32_t value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*X", digits, value);
    return buffer;
}

std::string HexLower(std::uint32_t value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*x", digits, value);
    return buffer;
}

std::optional<std::uint32_t> ParseHex(std::string_view text) {
    text = TrimBoth(text);
    // The prefix is removed only when something follows it, so a bare "0x" stays and fails at the
    // "x".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    // Eight digits fill exactly 32 bits, so the shifts below lose nothing. Leading zeros count
    // too: nine characters are refused whatever their value.
    if (text.empty() || text.size() > 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return value;
}

std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
    text = TrimBoth(text);
    // The largest 19-digit number is below 2^64 (about 1.8 × 10^19), so the loop cannot overflow.
    // Every 20-digit text is refused, even one that would fit.
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::uint32_t StableHash(std::string_view text) {
    std::uint32_t hash = 2166136261u;
    for (char c : text) {
        // The cast keeps bytes above 0x7F from being sign-extended, so the hash is the same
        // whether char is signed or not. The XOR must precede the multiplication, which wraps
        // modulo 2^32.
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

// Trailing blanks go first, so "Disk 2 " becomes "Disk_2" and not "Disk_2_". Replacement is per
// byte: a two-byte UTF-8 character turns into two underscores.
std::string IdentifierPart(std::string_view text) {
    std::string out = TrimRight(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '&' || c == '#' || c == '\\' || c == '/' ||
            c == ',') {
            c = '_';
        }
    }
    return out;
}

// Nothing is trimmed here, so "AB " becomes "AB_". Only the space is replaced; a tab, like other
// control bytes, rejects the whole serial.
std::optional<std::string> SerialPart(std::string_view serial) {
    if (serial.empty()) {
        return std::nullopt;
    }
    std::string out(serial);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == ' ') {
            c = '_';
        } else if (byte < 0x20 || byte >= 0x7F || c == '&' || c == '#' || c == '\\' || c == '/' ||
                   c == ',') {
            return std::nullopt;
        }
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // These defaults stand when no branch below matches: a stray or cut-off sequence yields
        // one U+FFFD and skips one byte, so decoding resumes at the very next byte.
        std::uint32_t code = 0xFFFD;
        std::size_t length = 1;
        auto continuation = [&](std::size_t at) {
            // The bounds test comes first, so a sequence cut off by the end of the text is not
            // read past it.
            return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
        };
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0 && continuation(i + 1)) {
            code = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            length = 2;
            // Refuses overlong forms: C0 80 would decode to 0, which belongs in one byte. The
            // sequence is still consumed whole and gives a single U+FFFD.
            if (code < 0x80) {
                code = 0xFFFD;
            }
        } else if ((lead & 0xF0) == 0xE0 && continuation(i + 1) && continuation(i + 2)) {
            code = ((lead & 0x0Fu) << 12) |
                   ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                   (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            length = 3;
            // Besides overlong forms this rejects the surrogate range, which would otherwise put
            // unpaired surrogates into the UTF-16 output.
            if (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)) {
                code = 0xFFFD;
            }
        } else if ((lead & 0xF8) == 0xF0 && continuation(i + 1) && continuation(i + 2) &&
                   continuation(i + 3)) {
            code = ((lead & 0x07u) << 18) |
                   ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
                   ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) |
                   (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
            length = 4;
            if (code < 0x10000 || code > 0x10FFFF) {
                code = 0xFFFD;
            }
        }
        // Codes beyond 16 bits need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper
        // bits 0x3D give D83D and its low ten bits 0x200 give DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // `start` may equal the size after a trailing separator; that last round finds an empty piece,
    // adds nothing and leaves the loop.
    while (start <= text.size()) {
        const std::size_t end = text.find(separator, start);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > start) {
            out.emplace_back(text.substr(start, stop - start));
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

} // namespace linuxbackend
