#include "routes/error_reply.hpp"

#include "common/log.hpp"
#include "routes/records.hpp"

namespace ostrand::routes {

http::Response error_reply(ApiError error) {
    if (error.error().code() == wallet::errc::request_too_large)
        return http::Response::text(413, "Request too large for the wallet: " + error.text());
    log::error(routes_log_target, {{"status", 500}}, "request failed: {}", error.full_text());
    auto reply = json_reply(ErrorResponse{error.text()});
    reply.status = 500;
    return reply;
}

}  // namespace ostrand::routes
