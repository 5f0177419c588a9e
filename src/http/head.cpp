/*
 * Turns a connection's unread bytes into one of three answers: read more, serve, or refuse with a
 * status. The raw bytes are scanned before Beast parses them, so the parser only sees a block
 * whose line ends passed; framing and Host lines are then checked on the parsed fields.
 */
#include "http/head.hpp"

#include "http/connection_policy.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <vector>

namespace ostrand::http {

namespace bhttp = boost::beast::http;

namespace {

HeadDecision refused(unsigned status, Method method = Method::other) {
    return HeadDecision{HeadDecision::Kind::refused, 0, status, method};
}

std::vector<std::string_view> transfer_encodings(const RequestMessage& msg) {
    std::vector<std::string_view> values;
    for (const auto& field : msg) {
        if (field.name() == bhttp::field::transfer_encoding) values.push_back(field.value());
    }
    return values;
}

}  // namespace

HeadDecision decide_head(std::string_view unread, Parser& parser) {
    using Scan = connection::HeaderScan::Kind;
    const auto scan = connection::scan_header_block(unread);
    if (scan.kind == Scan::malformed) return refused(400);
    // A whole head over the limit lands here too: unread is at least scan.size long, so it gets
    // 431. Without a blank line, 16383 bytes ask for more and 16384 are refused.
    if (scan.kind != Scan::complete || scan.size > header_limit) {
        if (unread.size() >= header_limit) return refused(431);
        return {};
    }

    parser.header_limit(static_cast<std::uint32_t>(header_limit));
    parser.body_limit(boost::none);  // each handler sets its own when it reads
    boost::beast::error_code ec;
    // Only the head's own bytes go in, so body bytes that arrived with it stay in unread, past
    // `consumed`.
    const auto used = parser.put(boost::asio::buffer(unread.data(), scan.size), ec);
    if (ec || !parser.is_header_done()) {
        // The method can be read only once the header is done; before that the refusal carries
        // `other`.
        const auto method = parser.is_header_done() ? method_from(parser.get().method_string()) : Method::other;
        return refused(ec == bhttp::error::header_limit ? 431 : 400, method);
    }
    const auto& msg = parser.get();
    const auto method = method_from(msg.method_string());
    const auto codings = transfer_encodings(msg);
    switch (connection::check_framing(msg.version(), codings, msg.count(bhttp::field::content_length) > 0)) {
        case connection::Framing::ok: break;
        case connection::Framing::bad_request: return refused(400, method);
        case connection::Framing::not_implemented: return refused(501, method);
    }
    if (!connection::host_lines_ok(msg.version(), msg.count(bhttp::field::host))) return refused(400, method);
    return HeadDecision{HeadDecision::Kind::ready, used, 0, Method::other};
}

}  // namespace ostrand::http
