/*
 * Reads typed, range-checked values out of a parsed JSON tree and throws a BenchProblem with the
 * JSON pointer of the value that does not fit. A Node pairs a pointer into the tree with its
 * place; At and Elements make child nodes whose place extends the parent's, and the typed readers
 * end the walk. The Opt readers ask Has first and then go through At to the same typed readers, so
 * an optional value meets the same checks as a required one. Nodes do not own the JSON, so the
 * tree must outlive them.
 */
#include "platform/sim/bench_json.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace sim::bench_json {
namespace {

std::string TypeName(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::object:
        return "an object";
    case nlohmann::json::value_t::array:
        return "an array";
    case nlohmann::json::value_t::string:
        return "a text";
    case nlohmann::json::value_t::boolean:
        return "true/false";
    case nlohmann::json::value_t::number_float:
        return "a fractional number";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return "a number";
    default:
        return "an unsupported value";
    }
}

// Parses decimal or 0x-prefixed hex text; nullopt when it is neither.
std::optional<std::uint64_t> ParseUnsignedText(const std::string& text) {
    // Twenty characters hold the largest 64-bit value in decimal, 18446744073709551615, and the
    // largest in hex with its prefix (18), so the limit costs nothing but leading zeros.
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    int base = 10;
    std::size_t begin = 0;
    // More than two characters are needed, so a bare "0x" stays decimal and is refused at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        begin = 2;
    }
    std::uint64_t result = 0;
    for (std::size_t i = begin; i < text.size(); ++i) {
        const char c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Tested before multiplying, because unsigned arithmetic would wrap silently. After
        // 1844674407370955161 a digit 5 passes, since (max - 5) / 10 is that same number; a digit
        // 6 gives one less and is refused.
        if (result >
            (std::numeric_limits<std::uint64_t>::max() - digit) / static_cast<unsigned>(base)) {
            return std::nullopt;
        }
        result = result * static_cast<unsigned>(base) + digit;
    }
    return result;
}

} // namespace

void Fail(std::string place, std::string problem) {
    throw BenchProblem{std::move(place), std::move(problem)};
}

// "a/b~c" becomes "a~1b~0c"; unescaped, a key with a slash would read as two levels of the place.
std::string PointerToken(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// Stops at the first key outside `known`, so a misspelt optional key is reported instead of
// quietly leaving its default in force.
void Node::RequireObject(std::initializer_list<std::string_view> known) const {
    if (!value_->is_object()) {
        Fail(place_, "expected an object, found " + TypeName(*value_));
    }
    for (const auto& item : value_->items()) {
        const std::string& key = item.key();
        bool ok = key == "comment";
        for (std::string_view k : known) {
            ok = ok || key == k;
        }
        if (!ok) {
            Fail(place_ + "/" + PointerToken(key), "unknown key \"" + key + "\"");
        }
    }
}

// A key set to null counts as absent, so the Opt readers give nullopt for it and the caller's
// default applies. The contains test must come first: operator[] on a const object must not be
// asked for a missing key.
bool Node::Has(std::string_view key) const {
    return value_->is_object() && value_->contains(key) && !(*value_)[std::string(key)].is_null();
}

// A missing key is reported at the parent, as the child has no place. Unlike Has this accepts
// null, which the typed reader called next refuses ("expected a text, found null").
Node Node::At(std::string_view key) const {
    const std::string k(key);
    if (!value_->is_object() || !value_->contains(k)) {
        Fail(place_, "missing key \"" + k + "\"");
    }
    return Node((*value_)[k], place_ + "/" + PointerToken(k));
}

std::vector<Node> Node::Elements() const {
    if (!value_->is_array()) {
        Fail(place_, "expected an array, found " + TypeName(*value_));
    }
    std::vector<Node> out;
    out.reserve(value_->size());
    for (std::size_t i = 0; i < value_->size(); ++i) {
        out.emplace_back((*value_)[i], place_ + "/" + std::to_string(i));
    }
    return out;
}

std::string Node::String(std::size_t maxLength) const {
    if (!value_->is_string()) {
        Fail(place_, "expected a text, found " + TypeName(*value_));
    }
    const auto& text = value_->get_ref<const std::string&>();
    if (text.size() > maxLength) {
        Fail(place_, "text longer than " + std::to_string(maxLength) + " characters");
    }
    return text;
}

bool Node::Bool() const {
    if (!value_->is_boolean()) {
        Fail(place_, "expected true or false, found " + TypeName(*value_));
    }
    return value_->get<bool>();
}

std::uint64_t Node::Unsigned(std::uint64_t min, std::uint64_t max) const {
    std::uint64_t result = 0;
    // The order of the tests matters: is_number_integer is true for unsigned numbers too, so only
    // after this test does it single out the literals with a minus sign.
    if (value_->is_number_unsigned()) {
        result = value_->get<std::uint64_t>();
    } else if (value_->is_number_integer()) {
        Fail(place_, "must not be negative");
    } else if (value_->is_string()) {
        auto parsed = ParseUnsignedText(value_->get<std::string>());
        if (!parsed) {
            Fail(place_, "expected a number (decimal or \"0x\" hex), found \"" +
                             value_->get<std::string>() + "\"");
        }
        result = *parsed;
    } else {
        // A whole number beyond 64 bits ends here as well, because the parser stores it as
        // floating point.
        Fail(place_, "expected a whole number, found " + TypeName(*value_));
    }
    if (result < min || result > max) {
        Fail(place_, std::to_string(result) + " is outside " + std::to_string(min) + ".." +
                         std::to_string(max));
    }
    return result;
}

std::int64_t Node::Signed(std::int64_t min, std::int64_t max) const {
    std::int64_t result = 0;
    if (value_->is_number_integer() || value_->is_number_unsigned()) {
        // Values above 9223372036854775807 are stored as unsigned and would turn negative in the
        // conversion below, perhaps landing inside the allowed range.
        if (value_->is_number_unsigned() &&
            value_->get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            Fail(place_, "number too large");
        }
        result = value_->get<std::int64_t>();
    } else {
        Fail(place_, "expected a whole number, found " + TypeName(*value_));
    }
    if (result < min || result > max) {
        Fail(place_, std::to_string(result) + " is outside " + std::to_string(min) + ".." +
                         std::to_string(max));
    }
    return result;
}

double Node::Number(double min, double max) const {
    if (!value_->is_number()) {
        Fail(place_, "expected a number, found " + TypeName(*value_));
    }
    const double result = value_->get<double>();
    // Written as "not inside" so that NaN, which fails both comparisons, is refused too.
    if (!(result >= min && result <= max)) {
        Fail(place_, "number outside " + std::to_string(min) + ".." + std::to_string(max));
    }
    return result;
}

// "55 aa" and [85, 170] give the same two bytes. Spaces are dropped before the digits are paired,
// and maxLength counts the resulting bytes, not the digits.
std::vector<std::uint8_t> Node::Bytes(std::size_t maxLength) const {
    std::vector<std::uint8_t> out;
    if (value_->is_string()) {
        std::string hex;
        for (char c : value_->get<std::string>()) {
            if (c != ' ') {
                hex += c;
            }
        }
        if (hex.size() % 2 != 0) {
            Fail(place_, "hex bytes need an even number of digits");
        }
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            // The prefix makes the parser read base 16; without it "55" would become decimal 55
            // and "aa" would be refused.
            auto byte = ParseUnsignedText("0x" + hex.substr(i, 2));
            if (!byte) {
                Fail(place_, "not a hex digit pair: \"" + hex.substr(i, 2) + "\"");
            }
            out.push_back(static_cast<std::uint8_t>(*byte));
        }
    } else if (value_->is_array()) {
        for (const Node& element : Elements()) {
            out.push_back(static_cast<std::uint8_t>(element.Unsigned(0, 255)));
        }
    } else {
        Fail(place_,
             "expected bytes (an array of numbers or a hex text), found " + TypeName(*value_));
    }
    if (out.size() > maxLength) {
        Fail(place_, "more than " + std::to_string(maxLength) + " bytes");
    }
    return out;
}

std::optional<std::string> Node::OptString(std::string_view key, std::size_t maxLength) const {
    if (!Has(key)) {
        return std::nullopt;
    }
    return At(key).String(maxLength);
}

std::optional<bool> Node::OptBool(std::string_view key) const {
    if (!Has(key)) {
        return std::nullopt;
    }
    return At(key).Bool();
}

std::optional<std::uint64_t> Node::OptUnsigned(std::string_view key, std::uint64_t min,
                                               std::uint64_t max) const {
    if (!Has(key)) {
        return std::nullopt;
    }
    return At(key).Unsigned(min, max);
}

std::optional<std::int64_t> Node::OptSigned(std::string_view key, std::int64_t min,
                                            std::int64_t max) const {
    if (!Has(key)) {
        return std::nullopt;
    }
    return At(key).Signed(min, max);
}

// The comparison is exact, including case. The list for the message is complete when the loop
// ends, since a match would have returned earlier, and Fail does not return, so no value follows
// it.
std::optional<std::string> Node::OptChoice(std::string_view key,
                                           std::initializer_list<std::string_view> choices) const {
    if (!Has(key)) {
        return std::nullopt;
    }
    Node node = At(key);
    std::string text = node.String();
    std::string list;
    for (std::string_view choice : choices) {
        if (text == choice) {
            return text;
        }
        list += (list.empty() ? "\"" : ", \"") + std::string(choice) + "\"";
    }
    Fail(node.place(), "\"" + text + "\" is not one of " + list);
}

} // namespace sim::bench_json
