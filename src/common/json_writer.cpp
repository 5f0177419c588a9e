#include "common/json_writer.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <vector>

namespace ostrand::json {

void append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

void append_sorted(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: out += boost::json::serialize(v); break;
    case boost::json::kind::string: append_string(out, v.get_string()); break;
    case boost::json::kind::array: {
        out += '[';
        bool first = true;
        for (const auto& e : v.get_array()) {
            if (!first) out += ',';
            first = false;
            append_sorted(out, e);
        }
        out += ']';
        break;
    }
    case boost::json::kind::object: {
        const auto& obj = v.get_object();
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(obj.size());
        for (const auto& kv : obj) members.push_back(&kv);
        // Byte order: compare as unsigned bytes, which std::string_view's
        // char_traits<char>::compare does.
        std::sort(members.begin(), members.end(),
                  [](auto* a, auto* b) { return a->key() < b->key(); });
        out += '{';
        bool first = true;
        for (auto* kv : members) {
            if (!first) out += ',';
            first = false;
            append_string(out, kv->key());
            out += ':';
            append_sorted(out, kv->value());
        }
        out += '}';
        break;
    }
    }
}

ObjectWriter& ObjectWriter::key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    append_string(out_, k);
    out_ += ':';
    return *this;
}

ObjectWriter& ObjectWriter::string(std::string_view k, std::string_view v) {
    key(k);
    append_string(out_, v);
    return *this;
}

ObjectWriter& ObjectWriter::u64(std::string_view k, std::uint64_t v) {
    key(k);
    out_ += std::to_string(v);
    return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
    return *this;
}

ObjectWriter& ObjectWriter::null(std::string_view k) {
    key(k);
    out_ += "null";
    return *this;
}

ObjectWriter& ObjectWriter::string_or_null(std::string_view k, const std::optional<std::string>& v) {
    return v ? string(k, *v) : null(k);
}

ObjectWriter& ObjectWriter::u64_or_null(std::string_view k, const std::optional<std::uint64_t>& v) {
    return v ? u64(k, *v) : null(k);
}

ObjectWriter& ObjectWriter::string_if(std::string_view k, const std::optional<std::string>& v) {
    if (v) string(k, *v);
    return *this;
}

ObjectWriter& ObjectWriter::u64_if(std::string_view k, const std::optional<std::uint64_t>& v) {
    if (v) u64(k, *v);
    return *this;
}

}  // namespace ostrand::json
