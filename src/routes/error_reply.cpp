/*
 * Maps a failed wallet call to one HTTP reply by testing in order: the client's error code, then
 * the wallet's own code if limit statuses are wanted, then a logged 500.
 */
#include "routes/error_reply.hpp"

#include "common/log.hpp"
#include "routes/records.hpp"

namespace ostrand::routes {

http::Response error_reply(ApiError error, bool limit_statuses) {
    if (error.error().code() == wallet::errc::request_too_large)
        return http::Response::text(413, "Request too large for the wallet: " + error.text());
    if (limit_statuses) {
        const auto& code = error.error().wallet_code();
        // 0 marks a wallet code without a status of its own here, such as "INTERNAL", which falls
        // through to the 500 below.
        const unsigned status = code == "RATE_LIMITED" ? 429 : code == "QUOTA_EXCEEDED" ? 403 : 0;
        if (status != 0) {
            log::warn(routes_log_target, {{"status", status}}, "request refused by the wallet: {}", error.full_text());
            auto reply = json_reply(ErrorResponse{error.text()});
            reply.status = status;
            return reply;
        }
    }
    log::error(routes_log_target, {{"status", 500}}, "request failed: {}", error.full_text());
    auto reply = json_reply(ErrorResponse{error.text()});
    reply.status = 500;
    return reply;
}

}  // namespace ostrand::routes
