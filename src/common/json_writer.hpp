#pragma once
// Compact JSON text with the service's exact rules: no whitespace, keys in the
// order written, strings escaped as \" \\ \b \t \n \f \r and other controls as
// \u00xx (lower-case hex); '/', 0x7F and non-ASCII bytes go out unchanged.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand::json {

void append_string(std::string& out, std::string_view s);  // quoted and escaped

// Any JSON value; members of every object, at every depth, in ascending byte
// order of their keys.
void append_sorted(std::string& out, const boost::json::value& v);

// Writes one object member by member: {"a":1,"b":null}.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    ObjectWriter& key(std::string_view k);  // then append the value to out()
    ObjectWriter& string(std::string_view k, std::string_view v);
    ObjectWriter& u64(std::string_view k, std::uint64_t v);
    ObjectWriter& boolean(std::string_view k, bool v);
    ObjectWriter& null(std::string_view k);
    // "or null" members: the key always, null when absent.
    ObjectWriter& string_or_null(std::string_view k, const std::optional<std::string>& v);
    ObjectWriter& u64_or_null(std::string_view k, const std::optional<std::uint64_t>& v);
    // "omitted" members: no key when absent.
    ObjectWriter& string_if(std::string_view k, const std::optional<std::string>& v);
    ObjectWriter& u64_if(std::string_view k, const std::optional<std::uint64_t>& v);
    void close() { out_ += '}'; }
    std::string& out() { return out_; }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace ostrand::json
