#pragma once
// Reading a JSON request body into a request record, or the plain-text rejection
// that is sent instead (the handler then does nothing else):
//   415 without a JSON media type (checked before anything is read),
//   413 beyond max_body_bytes, 400 when the body cannot be read,
//   400 when it is not one JSON value, 422 when it does not fit the record.

#include "http/message.hpp"
#include "routes/records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrand::routes {

namespace json_in {
struct Problem;
}

inline constexpr std::size_t max_body_bytes = 2 * 1024 * 1024;

template <class T>
using Decoded = boost::system::result<T, http::Response>;

// application/json, or application/<anything>+json, parameters allowed; type and
// subtype case-insensitive. The header value must be visible ASCII.
bool is_json_media_type(std::string_view content_type);

// Steps up to the raw bytes: media type, then the body read whole.
boost::asio::awaitable<Decoded<std::string>> read_json_body(const http::Request& req,
                                                            http::BodySource& body);

// The 400 (not JSON) or 422 (does not fit the record) for a body's problem.
http::Response body_rejection(const json_in::Problem& problem);

// Steps after the bytes are in: syntax, then fit.
Decoded<PayRequest> parse_pay_request(std::string_view body);
Decoded<CreateInvoiceRequest> parse_create_invoice_request(std::string_view body);

boost::asio::awaitable<Decoded<PayRequest>> read_pay_request(const http::Request& req,
                                                             http::BodySource& body);
boost::asio::awaitable<Decoded<CreateInvoiceRequest>> read_create_invoice_request(
    const http::Request& req, http::BodySource& body);

}  // namespace ostrand::routes
