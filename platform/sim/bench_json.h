#pragma once
// Reading bench values out of JSON with the place of every problem: a small
// reader that knows the JSON pointer of the value it looks at. Problems are
// thrown as BenchProblem and turned into the one refusal message by the
// loader; nothing outside the bench loader sees the exception.

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::bench_json {

struct BenchProblem {
    std::string place;   // JSON pointer ("" for the whole document)
    std::string problem; // what is wrong there
};

[[noreturn]] void Fail(std::string place, std::string problem);

std::string PointerToken(std::string_view key); // escapes ~ and /

// A JSON value with its place.
class Node {
public:
    Node(const nlohmann::json& value, std::string place)
        : value_(&value), place_(std::move(place)) {}

    const nlohmann::json& value() const { return *value_; }
    const std::string& place() const { return place_; }

    // Requires an object whose keys are all among `known` ("comment" is
    // always allowed).
    void RequireObject(std::initializer_list<std::string_view> known) const;
    bool Has(std::string_view key) const;
    Node At(std::string_view key) const; // the key must exist
    std::vector<Node> Elements() const;  // requires an array

    std::string String(std::size_t maxLength = 4096) const;
    bool Bool() const;
    // An integer written as a JSON number, or as text in decimal or "0x…" hex.
    std::uint64_t Unsigned(std::uint64_t min, std::uint64_t max) const;
    std::int64_t Signed(std::int64_t min, std::int64_t max) const;
    double Number(double min, double max) const;
    // Bytes as an array of integers 0..255 or a text of hex digits ("55aa…").
    std::vector<std::uint8_t> Bytes(std::size_t maxLength) const;

    // Optional members.
    std::optional<std::string> OptString(std::string_view key, std::size_t maxLength = 4096) const;
    std::optional<bool> OptBool(std::string_view key) const;
    std::optional<std::uint64_t> OptUnsigned(std::string_view key, std::uint64_t min,
                                             std::uint64_t max) const;
    std::optional<std::int64_t> OptSigned(std::string_view key, std::int64_t min,
                                          std::int64_t max) const;
    // A string member that must be one of `choices`.
    std::optional<std::string> OptChoice(std::string_view key,
                                         std::initializer_list<std::string_view> choices) const;

private:
    const nlohmann::json* value_;
    std::string place_;
};

} // namespace sim::bench_json
