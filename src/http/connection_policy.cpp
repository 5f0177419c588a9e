#include "http/connection_policy.hpp"
#include "common/text.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace ostrand::connection {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }


}  // namespace

HeaderScan scan_header_block(std::string_view bytes) {
    using Kind = HeaderScan::Kind;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\n') return {Kind::malformed, 0};  // a CRLF's LF is stepped over below
        if (c != '\r') continue;
        if (i + 1 == bytes.size()) break;  // the LF may still come
        if (bytes[i + 1] != '\n') return {Kind::malformed, 0};
        ++i;
        if (i + 1 == bytes.size()) break;
        const char next = bytes[i + 1];
        if (next == '\r' && i + 2 < bytes.size() && bytes[i + 2] == '\n')
            return {Kind::complete, i + 3};
        if (is_space(next)) return {Kind::malformed, 0};
    }
    return {Kind::incomplete, 0};
}

Framing check_framing(unsigned version, std::span<const std::string_view> transfer_encodings,
                      bool has_content_length) {
    if (transfer_encodings.empty()) return Framing::ok;
    // A message with both could be framed either way; one from HTTP/1.0 cannot be
    // chunked at all.
    if (has_content_length || version < 11) return Framing::bad_request;

    std::size_t codings = 0;
    std::size_t chunked = 0;
    bool last_is_chunked = false;
    for (auto value : transfer_encodings) {
        while (!value.empty()) {
            const auto comma = value.find(',');
            auto element = common::trim(value.substr(0, comma));
            value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
            if (element.empty()) continue;  // "a, , b" has two elements
            // A coding's parameters (";q=...") are not ours to weigh: any makes it unknown.
            const bool is_chunked = boost::beast::iequals(element, "chunked");
            ++codings;
            chunked += is_chunked;
            last_is_chunked = is_chunked;
        }
    }
    if (codings == 0 || chunked != 1 || !last_is_chunked) return Framing::bad_request;
    return codings == 1 ? Framing::ok : Framing::not_implemented;
}

bool host_lines_ok(unsigned version, std::size_t host_lines) {
    if (host_lines > 1) return false;
    return host_lines == 1 || version < 11;
}

Next after_reply(const AfterReply& s) {
    if (s.body_broken) return Next::linger_and_close;
    const bool keep = s.keep_alive && !s.stopping;
    if (!s.body_done) {
        if (s.awaits_continue) return Next::close;  // the client sent no body bytes yet
        if (s.declared && *s.declared <= drain_limit)
            return keep ? Next::drain_and_keep : Next::drain_and_close;
        return Next::linger_and_close;
    }
    return keep ? Next::keep : Next::close;
}

std::chrono::steady_clock::time_point body_deadline(std::chrono::steady_clock::time_point start,
                                                    std::uint64_t received,
                                                    std::chrono::milliseconds grace,
                                                    std::uint64_t min_rate) {
    using namespace std::chrono;
    if (min_rate == 0) return start + grace;
    // Whole seconds and the remainder apart, and the seconds capped (a day is far
    // more than any body gets), so a large count cannot overflow the clock.
    constexpr std::uint64_t max_earned = 24 * 3600;
    const auto whole = std::min<std::uint64_t>(received / min_rate, max_earned);
    const auto earned = seconds(static_cast<seconds::rep>(whole)) +
                        milliseconds(static_cast<milliseconds::rep>((received % min_rate) * 1000 / min_rate));
    return start + grace + earned;
}

std::uint64_t body_reserve(std::uint64_t budget) { return budget / 4; }

bool body_fits(std::uint64_t held, std::uint64_t more, std::uint64_t budget, bool may_use_reserve) {
    const std::uint64_t limit = may_use_reserve ? budget : budget - body_reserve(budget);
    return held <= limit && more <= limit - held;
}

MakeRoom make_room(std::span<const OpenConnection> open, std::chrono::steady_clock::time_point now,
                   std::chrono::milliseconds grace) {
    const OpenConnection* oldest = nullptr;
    for (const auto& c : open) {
        // One close at a time: the next look comes when it is gone, or refused.
        if (c.closing) return {MakeRoom::Kind::wait_until, 0, now + grace};
        if (c.idle_since && (!oldest || *c.idle_since < *oldest->idle_since)) oldest = &c;
    }
    // None idle: a connection that turns idle later says nothing, so look again then.
    if (!oldest) return {MakeRoom::Kind::wait_until, 0, now + grace};
    if (now - *oldest->idle_since < grace) return {MakeRoom::Kind::wait_until, 0, *oldest->idle_since + grace};
    return {MakeRoom::Kind::close, static_cast<std::size_t>(oldest - open.data()), {}};
}

}  // namespace ostrand::connection
