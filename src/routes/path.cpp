/*
 * Gives a handler the first parameter of its matched route as decoded text, or the response that
 * refuses it.
 */
#include "routes/path.hpp"

#include "common/url_form.hpp"
#include "common/utf8.hpp"

namespace ostrand::routes {

boost::system::result<std::string, http::Response> single_path_param(const http::PathParams& params) {
    if (params.empty())
        return http::Response::text(500, "No paths parameters found for matched route");
    std::string value = *common::percent_decode(params.front().second);
    // Checked after decoding: an escape such as %FF is plain ASCII until then.
    if (!is_valid_utf8(value))
        return http::Response::text(400, "Invalid URL: Invalid UTF-8 in `" + params.front().first + "`");
    return value;
}

}  // namespace ostrand::routes
