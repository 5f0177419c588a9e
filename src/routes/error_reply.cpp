#include "routes/error_reply.hpp"

#include "common/log.hpp"
#include "routes/records.hpp"

namespace ostrand::routes {

http::Response error_reply(ApiError error) {
    log::error(routes_log_target, "request failed: {}", error.full_text());
    auto reply = json_reply(ErrorResponse{error.text()});
    reply.status = 500;
    return reply;
}

}  // namespace ostrand::routes
