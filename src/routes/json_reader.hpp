#pragma once
// A strict, streaming JSON reader for flat request records (string and u64
// members), with the usual Rust/serde wording for what went wrong and where.
//
// It reads the way a derived serde deserializer over serde_json does, so the
// first problem met in reading order decides, exactly as clients of such services
// expect: a body that does not fit the record is refused even if malformed text
// follows, and text after the value is only looked at once the record is read.
//
// Positions: line 1-based; column = bytes consumed on that line when the
// problem was detected (0 before the first byte). Nothing recurses: skipped
// values of any depth are walked with a heap stack bounded by the body size.

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrand::routes::json_in {

struct Problem {
    enum class Kind {
        syntax,  // not JSON, or it ended early: a 400
        data,    // JSON that does not fit the record: a 422
    };
    Kind kind = Kind::syntax;
    std::string path;     // "invoice" or "[1]" when the problem is inside a member's value
    std::string message;  // "missing field `invoice`"
    std::size_t line = 1;
    std::size_t column = 0;

    // "<path>: <message> at line L column C", the path part only when set.
    std::string describe() const;
};

enum class FieldKind { string, u64 };

struct FieldSpec {
    std::string_view name;
    FieldKind kind;
    bool required;
    // u64 members only: the largest value accepted, and what a larger one is
    // reported as expecting.
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::string_view above_max_expected = {};
};

struct StructSpec {
    std::string_view name;  // "PayRequest": for "expected struct PayRequest"
    std::span<const FieldSpec> fields;
};

using FieldValue = std::variant<std::string, std::uint64_t>;
// One slot per field, in the order of StructSpec::fields; nullopt when missing or null.
using Fields = std::vector<std::optional<FieldValue>>;

// Reads `text` as exactly one JSON object (unknown keys skipped, null = absent for
// optional members, a key twice refused) or one array holding every member in
// order, followed by nothing but whitespace.
boost::system::result<Fields, Problem> read_struct(std::string_view text, const StructSpec& spec);

}  // namespace ostrand::routes::json_in
