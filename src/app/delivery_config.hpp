#pragma once
// The opt-in delivery settings, read once at startup: Standard Webhooks signing
// (WEBHOOK_SECRET or WEBHOOK_SECRET_FILE), webhook retries (WEBHOOK_RETRIES) and
// the event stream's replay log (OSTRAND_SSE_REPLAY), the webhook's request limit
// (OSTRAND_WEBHOOK_TIMEOUT). None set: deliveries are exactly what they were without
// them.

#include "notifications/signature.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace ostrand::config {

inline constexpr unsigned max_webhook_retries = 100;
inline constexpr std::size_t max_sse_replay = 100'000;
inline constexpr unsigned default_webhook_timeout_seconds = 30;
inline constexpr unsigned max_webhook_timeout_seconds = 300;

struct DeliverySettings {
    std::vector<notifications::SigningKey> webhook_secrets;  // empty: unsigned
    std::string webhook_secret_source;  // WEBHOOK_SECRET or WEBHOOK_SECRET_FILE, when set
    unsigned webhook_retries = 0;       // 0: one attempt per notification
    std::size_t sse_replay = 0;         // 0: no event ids, no replay
    // Seconds one webhook attempt may take, redirects included; a delivery claimed in
    // the store is held a little longer than this (store_queue).
    unsigned webhook_timeout_seconds = default_webhook_timeout_seconds;
};

// An unusable value is an error whose message names the variable (never a
// secret's value): the start stops with status 101.
boost::system::result<DeliverySettings, std::string> delivery_settings();

}  // namespace ostrand::config
