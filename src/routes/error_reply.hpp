#pragma once
// The one way a failed wallet call reaches the client: status 500 with
// {"error":"<text>"} and one ERROR line under `ostrand::routes`; except a request
// the wallet cannot carry, which is the caller's input: 413 with a plain-text
// reason, not logged.

#include "http/message.hpp"
#include "wallet/error.hpp"

#include <string>

namespace ostrand::routes {

inline constexpr std::string_view routes_log_target = "ostrand::routes";

// The failure of a handler that called the wallet. Owns the wallet client's error.
class ApiError {
public:
    explicit ApiError(wallet::Error error) : error_(std::move(error)) {}

    const wallet::Error& error() const noexcept { return error_; }
    // The top-level one-line text: what the client sees.
    const std::string& text() const noexcept { return error_.text(); }
    // The top-level text followed by ": <cause>" for each underlying cause. Wallet
    // errors carry no causes, so this equals text(); the log line uses it.
    std::string full_text() const { return error_.text(); }

private:
    wallet::Error error_;
};

// Logs ERROR "request failed: <full text>" and answers 500, application/json,
// {"error":"<top-level text>"}. For errc::request_too_large (nothing was sent to
// the wallet): 413, text/plain, "Request too large for the wallet: <text>".
//
// With `limit_statuses` (a credentials file is in use), a wallet's RATE_LIMITED is
// 429 and QUOTA_EXCEEDED 403, each with {"error":"<text>"} and a WARN line: the
// caller asked too much, the service did not fail.
http::Response error_reply(ApiError error, bool limit_statuses = false);

}  // namespace ostrand::routes
