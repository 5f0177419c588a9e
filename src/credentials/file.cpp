/*
 * Turns the text of a credentials file into entries, each a token digest with its credential, or
 * into the first error met. The text is parsed twice: locate notes line numbers and stops at a
 * field given twice, then json::parse builds the values to check. The passes are joined by
 * position, the nth noted object being the nth array element. Names and digests are also compared
 * with those of the entries before them. read_file puts the size limit in front of this.
 */
#include "credentials/file.hpp"

#include "common/small_file.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace ostrand::credentials {

namespace json = boost::json;

// SHA256 writes 32 raw bytes into `out`, the same form hex_digest produces, so digests from either
// source can be compared directly.
Digest digest_of(std::string_view token) {
    Digest out;
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), out.data());
    return out;
}

// Bytes from 0x80 up are refused whether char is signed or not: they are either negative, failing
// the first comparison, or too large for the second.
bool is_token_text(std::string_view token) {
    return token.size() >= min_token_length &&
           std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string FileError::text() const {
    std::string out = "line " + std::to_string(line) + ": ";
    if (!field.empty()) out += field + ": ";
    return out + message;
}

std::string_view period_name(Period period) {
    switch (period) {
        case Period::daily: return "daily";
        case Period::weekly: return "weekly";
        case Period::monthly: return "monthly";
        case Period::total: return "total";
    }
    // Reached only by a value outside the four enumerators.
    return "total";
}

namespace {

// The most sats there will ever be: a bigger figure is a typo, not a limit.
constexpr std::uint64_t max_sats = 2'100'000'000'000'000;
// Together with max_burst this keeps the casts to std::uint32_t in parse_file within range.
constexpr double max_rate = 1'000'000;
constexpr std::uint64_t max_burst = 1'000'000;

// Where things are in the file. Boost.JSON's values carry no positions, so a first
// pass with its push parser, fed one line at a time, notes the line of each
// credential object and of each of its fields, and refuses a field given twice (a
// DOM parse would silently keep one of them).
struct Lines {
    struct Object {
        std::size_t line = 0;
        // std::less<> lets line_of search with a string_view without building a string.
        std::map<std::string, std::size_t, std::less<>> fields;
    };
    std::vector<Object> credentials;  // objects two containers deep, in order
    std::map<std::string, std::size_t, std::less<>> root_fields;
    // Set by on_key just before it stops the parser, and read by locate ahead of the parser's own
    // error.
    std::optional<FileError> duplicate;
};

// Follows the nesting of the document: depth_ counts open objects and arrays, and keys_ holds one
// set of names per open object. The root object is depth 1, its array 2 and a credential object 3,
// which is how the callbacks tell where a key belongs. Values are let through unread, as the
// second pass checks them.
class LineHandler {
public:
    // basic_parser requires a handler to define these four limits. Containers are left unbounded
    // here, while an overlong key or string ends the pass with an error.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = 4096;
    static constexpr std::size_t max_string_size = 64 * 1024;

    Lines lines;
    // Advanced by locate between lines; the callbacks only read it.
    std::size_t line = 1;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) {
        ++depth_;
        keys_.emplace_back();
        // Recorded at the opening brace, so the entry is there before the object's first key
        // arrives.
        if (depth_ == 3) lines.credentials.push_back({line, {}});
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        --depth_;
        // Drops the closed object's names, which makes the enclosing object's set the current one
        // again.
        keys_.pop_back();
        return true;
    }
    bool on_array_begin(boost::system::error_code&) {
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        --depth_;
        return true;
    }
    // The parser may hand over a key in pieces; they gather in key_ until on_key brings the last
    // one.
    bool on_key_part(json::string_view part, std::size_t, boost::system::error_code&) {
        key_.append(part.data(), part.size());
        return true;
    }
    bool on_key(json::string_view part, std::size_t, boost::system::error_code& ec) {
        key_.append(part.data(), part.size());
        std::string key = std::move(key_);
        // A moved-from string has an unspecified value, so it is emptied before the next key is
        // appended.
        key_.clear();
        // Looks only at the innermost open object: "name" may occur in two credentials but not
        // twice in one. Objects nested deeper are checked as well.
        if (!keys_.back().insert(key).second) {
            std::string field = key;
            // The current object is the last one recorded, so its index is the count less one: a
            // repeated "token" in the third object is reported as "credentials[2].token".
            if (depth_ == 3 && !lines.credentials.empty())
                field = "credentials[" + std::to_string(lines.credentials.size() - 1) + "]." + key;
            lines.duplicate = FileError{line, field, "is given twice"};
            ec = json::error::extra_data;  // stops the pass; the error is `duplicate`
            return false;
        }
        if (depth_ == 1) lines.root_fields.emplace(key, line);
        if (depth_ == 3 && !lines.credentials.empty()) lines.credentials.back().fields.emplace(key, line);
        return true;
    }
    bool on_string_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, boost::system::error_code&) { return true; }
    bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code&) { return true; }
    bool on_double(double, json::string_view, boost::system::error_code&) { return true; }
    bool on_bool(bool, boost::system::error_code&) { return true; }
    bool on_null(boost::system::error_code&) { return true; }
    bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(json::string_view, boost::system::error_code&) { return true; }

private:
    int depth_ = 0;
    std::vector<std::set<std::string>> keys_;
    std::string key_;
};

// Feeds the parser one line at a time, so that the handler's line is right whenever a callback
// runs. Returns the noted positions, or the first error with the line it was met on.
boost::system::result<Lines, FileError> locate(std::string_view text) {
    json::basic_parser<LineHandler> parser{json::parse_options{}};
    boost::system::error_code ec;
    std::size_t begin = 0;
    while (begin < text.size()) {
        // The newline belongs to its piece. If none is left, find gives npos and min falls back to
        // the last byte: "{\n}" is fed as bytes 0 to 1, then byte 2.
        const auto end = std::min(text.find('\n', begin), text.size() - 1) + 1;
        parser.write_some(true, text.data() + begin, end - begin, ec);
        if (ec) break;
        begin = end;
        // Not advanced after the last piece, so an error at the end of the text names the last
        // line and not one beyond it.
        if (begin < text.size()) ++parser.handler().line;
    }
    // Declares the input finished. An unclosed object raises no error while more text may follow,
    // and is caught here.
    if (!ec) parser.write_some(false, nullptr, 0, ec);
    auto& handler = parser.handler();
    // Has to come before the test of ec: a duplicate sets ec too, and would otherwise be reported
    // as invalid JSON.
    if (handler.lines.duplicate) return *handler.lines.duplicate;
    if (ec) return FileError{handler.line, {}, "not valid JSON (" + ec.message() + ")"};
    return std::move(handler.lines);
}

bool is_name_text(std::string_view s) {
    return !s.empty() && s.size() <= 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Accepts either letter case. Any other length or character gives nullopt, never a partly filled
// digest.
std::optional<Digest> hex_digest(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    Digest out{};
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

// A whole number from 1 to `max`: JSON integers only (1.0 and 1e3 are refused: the
// file says what it means).
std::optional<std::uint64_t> whole(const json::value& v, std::uint64_t max) {
    std::uint64_t n = 0;
    // Boost.JSON parses an integer as int64 when it fits and as uint64 only beyond that, so
    // ordinary figures take the second branch. Zero, negatives and doubles end in nullopt.
    if (v.is_uint64()) n = v.get_uint64();
    else if (v.is_int64() && v.get_int64() > 0) n = static_cast<std::uint64_t>(v.get_int64());
    else return std::nullopt;
    if (n < 1 || n > max) return std::nullopt;
    return n;
}

// A new field must be listed here as well as read in parse_file, or files using it are refused.
const std::set<std::string_view> known_fields = {"name",     "token",      "token_sha256",    "scope",
                                                  "max_payment_sats", "budget_sats", "period",
                                                  "rate_per_second",  "burst"};

}  // namespace

// Stops at the first fault, so the caller gets the complete list or an error, never part of a
// list. `patterns` holds the route patterns a scope may name.
boost::system::result<std::vector<Entry>, FileError> parse_file(std::string_view text,
                                                                const std::vector<std::string>& patterns) {
    auto lines = locate(text);
    if (!lines) return lines.error();
    boost::system::error_code ec;
    // A DOM parse keeps one of two equal keys, so it must follow locate, which has already refused
    // duplicates.
    const json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
    if (ec) return FileError{1, {}, "not valid JSON (" + ec.message() + ")"};

    if (!doc.is_object()) return FileError{1, {}, "the file must be a JSON object with a \"credentials\" array"};
    // Refusing other root fields also keeps the positions aligned: objects inside another field
    // could have been noted at the same depth as credentials.
    for (const auto& [key, line] : lines->root_fields)
        if (key != "credentials") return FileError{line, key, "unknown field"};
    const auto* list = doc.as_object().if_contains("credentials");
    const std::size_t list_line = lines->root_fields.count("credentials") ? lines->root_fields.at("credentials") : 1;
    if (!list || !list->is_array() || list->as_array().empty())
        return FileError{list_line, "credentials", "must be a non-empty array of credential objects"};

    std::vector<Entry> out;
    std::set<std::string, std::less<>> names;
    const auto& array = list->as_array();
    std::size_t object_index = 0;
    for (std::size_t i = 0; i < array.size(); ++i) {
        const std::string where = "credentials[" + std::to_string(i) + "]";
        // Only objects have a noted position, so an element of another type is reported on the
        // line of the "credentials" key.
        if (!array[i].is_object()) return FileError{list_line, where, "must be an object"};
        // In step with i, because each earlier element was an object; any other type has already
        // returned.
        const auto& at = lines->credentials.at(object_index++);
        // A field that is absent gets the line of its object's opening brace, which is where a
        // missing required field is reported.
        auto line_of = [&](std::string_view field) {
            const auto found = at.fields.find(field);
            return found == at.fields.end() ? at.line : found->second;
        };
        // An empty `field` blames the whole object, "credentials[0]", instead of a member such as
        // "credentials[0].scope".
        auto fail = [&](std::string_view field, std::string message) {
            return FileError{line_of(field), field.empty() ? where : where + "." + std::string(field),
                             std::move(message)};
        };
        const auto& object = array[i].as_object();
        // Runs before any value is read, so a misspelt optional field such as a limit is refused
        // and not silently ignored. The map is sorted, so of several unknown fields the
        // alphabetically first is named.
        for (const auto& [key, line] : at.fields)
            if (!known_fields.count(key)) return fail(key, "unknown field");

        Credential credential;
        const auto* name = object.if_contains("name");
        if (!name) return fail({}, "\"name\" is required");
        if (!name->is_string() || !is_name_text(name->as_string()))
            return fail("name", "must be 1 to 64 printable ASCII characters without blanks");
        credential.name = std::string(name->as_string());
        if (!names.insert(credential.name).second) return fail("name", "another credential has this name");

        const auto* token = object.if_contains("token");
        const auto* hashed = object.if_contains("token_sha256");
        // True when both are missing and when both are given, since each side is only a test for
        // null.
        if (!token == !hashed) return fail({}, "exactly one of \"token\" and \"token_sha256\" is required");
        Digest digest{};
        if (token) {
            if (!token->is_string() || !is_token_text(token->as_string()))
                return fail("token", "must be at least 32 printable ASCII characters without blanks");
            // Only the digest goes into the entry; the credential has no member for the token
            // itself.
            digest = digest_of(std::string_view(token->as_string()));
        } else {
            const auto parsed = hashed->is_string() ? hex_digest(hashed->as_string()) : std::nullopt;
            if (!parsed) return fail("token_sha256", "must be 64 hexadecimal digits (the SHA-256 of the token)");
            digest = *parsed;
        }
        // Comparing digests also catches a token given in plain text in one credential and as its
        // hash in another. It would be ambiguous which of the two a token stands for.
        for (const auto& earlier : out)
            if (earlier.digest == digest)
                return fail(token ? "token" : "token_sha256",
                            "the same token as credential \"" + earlier.credential->name + "\"");

        const auto* scope = object.if_contains("scope");
        if (!scope) return fail({}, "\"scope\" is required");
        if (scope->is_string() && scope->as_string() == "full") {
            credential.scope.kind = Scope::Kind::full;
        } else if (scope->is_string() && scope->as_string() == "receive") {
            credential.scope.kind = Scope::Kind::receive;
        } else if (scope->is_array() && !scope->as_array().empty()) {
            credential.scope.kind = Scope::Kind::routes;
            // Each item must equal a known pattern character for character, so a concrete path
            // does not match the "{payment_hash}" pattern it would be served by.
            for (const auto& item : scope->as_array()) {
                if (!item.is_string() ||
                    std::find(patterns.begin(), patterns.end(), std::string_view(item.as_string())) ==
                        patterns.end())
                    return fail("scope", "lists a route that does not exist (routes are named by their "
                                         "pattern, such as \"/balance\" or \"/invoice/{payment_hash}\")");
                std::string pattern(item.as_string());
                if (std::find(credential.scope.patterns.begin(), credential.scope.patterns.end(), pattern) !=
                    credential.scope.patterns.end())
                    return fail("scope", "lists a route twice");
                credential.scope.patterns.push_back(std::move(pattern));
            }
        } else {
            return fail("scope", "must be \"full\", \"receive\" or a non-empty array of route patterns");
        }

        if (const auto* cap = object.if_contains("max_payment_sats")) {
            credential.max_payment_sats = whole(*cap, max_sats);
            // An absent field means no cap, and so would the nullopt left by a bad value; without
            // this test a typo would lift the limit.
            if (!credential.max_payment_sats) return fail("max_payment_sats", "must be a whole number of sats above 0");
        }
        const auto* budget = object.if_contains("budget_sats");
        const auto* period = object.if_contains("period");
        if (budget) {
            const auto sats = whole(*budget, max_sats);
            if (!sats) return fail("budget_sats", "must be a whole number of sats above 0");
            // Reported on "budget_sats", as the missing period has no line to point to.
            if (!period) return fail("budget_sats", "needs a \"period\": daily, weekly, monthly or total");
            Budget b{*sats, Period::total};
            const std::string_view p = period->is_string() ? std::string_view(period->as_string()) : "";
            if (p == "daily") b.period = Period::daily;
            else if (p == "weekly") b.period = Period::weekly;
            else if (p == "monthly") b.period = Period::monthly;
            else if (p == "total") b.period = Period::total;
            else return fail("period", "must be daily, weekly, monthly or total");
            credential.budget = b;
        } else if (period) {
            return fail("period", "is given without \"budget_sats\"");
        }

        const auto* rate = object.if_contains("rate_per_second");
        const auto* burst = object.if_contains("burst");
        if (rate) {
            const bool number = rate->is_number();
            // to_number throws for a value that is not a number, so it is called only after the
            // type test.
            const double r = number ? rate->to_number<double>() : 0;
            if (!number || !std::isfinite(r) || r <= 0 || r > max_rate)
                return fail("rate_per_second", "must be a number above 0 and at most 1000000");
            // Unless a burst is given, it is the rate rounded up: 2.5 gives 3, and 0.5 gives 1, so
            // a slow rate never yields a burst of 0.
            Rate limit{r, static_cast<std::uint32_t>(std::ceil(r))};
            if (burst) {
                const auto b = whole(*burst, max_burst);
                if (!b) return fail("burst", "must be a whole number from 1 to 1000000");
                limit.burst = static_cast<std::uint32_t>(*b);
            }
            credential.rate = limit;
        } else if (burst) {
            return fail("burst", "is given without \"rate_per_second\"");
        }

        // The credential is shared as const: copies of the entry point to one object, which cannot
        // be changed through them. Nothing may use `credential` after this move.
        out.push_back({digest, std::make_shared<const Credential>(std::move(credential))});
    }
    return out;
}

boost::system::result<std::vector<Entry>, FileError> read_file(const std::string& path,
                                                               const std::vector<std::string>& patterns) {
    // The limit's text goes into the error message as it stands, so it has to be changed together
    // with max_file_size.
    auto content = common::read_small_file(path.c_str(), max_file_size, "1 MiB");
    if (!content) return FileError{0, {}, std::move(content.error())};
    return parse_file(*content, patterns);
}

}  // namespace ostrand::credentials
