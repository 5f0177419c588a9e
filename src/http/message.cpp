/*
 * Splits a request's target at its first '?', finds headers by name and builds replies without a
 * stream. The lookups return views into the Request's own strings, so they hold only while it
 * lives unchanged.
 */
#include "http/message.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace ostrand::http {

std::string_view Request::path() const {
    std::string_view t = target;
    // With no '?', find gives npos and substr takes the whole target.
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    std::string_view t = target;
    auto q = t.find('?');
    // "/a" and "/a?" both give an empty view.
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    auto same = [name](const Header& h) { return boost::beast::iequals(h.first, name); };
    auto it = std::find_if(headers.begin(), headers.end(), same);
    if (it == headers.end()) return std::nullopt;
    return std::string_view{it->second};
}

std::vector<std::string_view> Request::header_values(std::string_view name) const {
    std::vector<std::string_view> values;
    // Bound by reference, so each view points at the stored header and not at a copy.
    for (const auto& [n, v] : headers)
        if (boost::beast::iequals(n, name)) values.push_back(v);
    return values;
}

Response Response::text(unsigned status, std::string body) {
    return {status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body), nullptr};
}

Response Response::json(unsigned status, std::string body) {
    return {status, {{"content-type", "application/json"}}, std::move(body), nullptr};
}

Response Response::empty(unsigned status) { return {status, {}, {}, nullptr}; }

}  // namespace ostrand::http
