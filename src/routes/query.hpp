#pragma once
// Decoding the GET /transactions query string (application/x-www-form-urlencoded)
// into TransactionsQuery, or the 400 plain-text rejection sent instead:
// "Failed to deserialize query string: <detail>".

#include "http/message.hpp"
#include "routes/records.hpp"

#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrand::routes {

// Name/value pairs in order: split at '&', empty pieces skipped, split at the first
// '=', '+' read as a blank, %XX as the byte XX, then bytes read as UTF-8 with each
// invalid sequence replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// Only limit, offset, type and unpaid are read; other names are skipped. A
// known name given twice, or a value that does not convert, is refused.
boost::system::result<TransactionsQuery, http::Response> parse_transactions_query(
    std::string_view query);

}  // namespace ostrand::routes
