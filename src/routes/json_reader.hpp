#pragma once
// A strict, streaming JSON reader for flat request records (string and u64
// members), with the usual Rust/serde wording for what went wrong and where.
//
// It reads the way a derived serde deserializer over serde_json does, so the
// first problem met in reading order decides, exactly as clients of such services
// expect: a body that does not fit the record is refused even if malformed text
// follows, and text after the value is only looked at once the record is read.
//
// Two halves: the lexer (json_lexer.hpp) reads whitespace, literals, strings and
// numbers and knows where it is (line and column); the binder (json_reader.cpp)
// walks the record's object or array and puts each member's value straight into
// the record through the member pointer its Field names.
//
// Positions: line 1-based; column = bytes consumed on that line when the
// problem was detected (0 before the first byte). Nothing recurses: skipped
// values of any depth are walked with a heap stack bounded by the body size.

#include <boost/system/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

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

// Where a member's value goes. A plain member is required; an optional one may be
// missing, or null.
template <class R>
using Member = std::variant<std::string R::*, std::optional<std::string> R::*, std::uint64_t R::*,
                            std::optional<std::uint64_t> R::*>;

template <class R>
struct Field {
    std::string_view name;  // the JSON key
    Member<R> member;
    // u64 members only: the largest value accepted, and what a larger one is
    // reported as expecting.
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::string_view above_max_expected = {};
};

template <class R, std::size_t N>
struct Record {
    std::string_view name;  // "PayRequest": for "expected struct PayRequest"
    // In the order of the array form ([invoice, amount]); and the order in which
    // missing members are named.
    std::array<Field<R>, N> fields;
};

namespace detail {

// One member of the record being read, as the binder sees it.
using Slot = std::variant<std::string*, std::optional<std::string>*, std::uint64_t*,
                          std::optional<std::uint64_t>*>;
struct Binding {
    std::string_view name;
    Slot slot;
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::string_view above_max_expected;
};

// At most 64 members: the binder keeps which it has seen in one word.
inline constexpr std::size_t max_fields = 64;

boost::system::result<void, Problem> bind(std::string_view text, std::string_view record,
                                          std::span<const Binding> fields);

}  // namespace detail

// Reads `text` as exactly one JSON object (unknown keys skipped, null = absent for
// optional members, a key twice refused) or one array holding every member in
// order, followed by nothing but whitespace.
template <class R, std::size_t N>
boost::system::result<R, Problem> read_struct(std::string_view text, const Record<R, N>& record) {
    static_assert(N <= detail::max_fields, "a record of more than 64 members");
    R out{};
    std::array<detail::Binding, N> fields;
    for (std::size_t n = 0; n < N; ++n) {
        const Field<R>& f = record.fields[n];
        fields[n].name = f.name;
        fields[n].slot = std::visit([&out](auto member) -> detail::Slot { return &(out.*member); }, f.member);
        fields[n].max = f.max;
        fields[n].above_max_expected = f.above_max_expected;
    }
    if (auto bound = detail::bind(text, record.name, fields); !bound) return bound.error();
    return out;
}

}  // namespace ostrand::routes::json_in
