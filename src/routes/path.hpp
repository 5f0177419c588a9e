#pragma once
// Path parameters as handlers receive them: percent-decoded text.

#include "http/message.hpp"

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace ostrand::routes {

// The one parameter of a route such as /invoice/{payment_hash}, decoded. Refuses
// with 400 "Invalid URL: Invalid UTF-8 in `<name>`" when the decoded bytes are not
// UTF-8, and with 500 when the route gave no parameter at all.
boost::system::result<std::string, http::Response> single_path_param(const http::PathParams& params);

}  // namespace ostrand::routes
