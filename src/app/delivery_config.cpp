/*
 * Turns the delivery environment variables into one DeliverySettings, checking each in turn: the
 * signing secret, then retries, replay and timeout. The first unusable value ends the reading, and
 * its message is returned instead of the settings. The three numbers share one bounded reader,
 * while the secret goes through a parser that yields the signing keys. An unset variable is no
 * error and leaves its default in force.
 */
#include "app/delivery_config.hpp"

#include "app/config.hpp"

#include <optional>

namespace ostrand::config {

namespace {

// The variable's whole number within [0, high]; `fallback` when it is not set.
boost::system::result<std::uint64_t, std::string> number(const char* name, std::uint64_t high,
                                                         std::uint64_t fallback) {
    const auto var = read_var(name);
    if (var.state == VarState::not_present) return fallback;
    const auto value = parse_u64(var.value);
    // The bound is inclusive: with a high of 100, "100" passes and "101" gives the message.
    if (var.state != VarState::present || !value || *value > high)
        return std::string(name) + " must be a whole number from 0 to " + std::to_string(high);
    return *value;
}

}  // namespace

boost::system::result<DeliverySettings, std::string> delivery_settings() {
    DeliverySettings settings;

    auto secret = read_secret("WEBHOOK_SECRET");
    if (!secret) return secret.error();
    switch (secret->var.state) {
        case VarState::not_present:
            break;
        case VarState::not_unicode:
            return secret->source + " is not valid Unicode";
        case VarState::present: {
            auto keys = notifications::parse_webhook_secrets(secret->var.value, secret->source);
            if (!keys) return keys.error();
            settings.webhook_secrets = std::move(*keys);
            settings.webhook_secret_source = secret->source;
            break;
        }
    }

    auto retries = number("WEBHOOK_RETRIES", max_webhook_retries, 0);
    if (!retries) return retries.error();
    // The check against the maximum comes first, so this narrowing cast cannot change the number.
    settings.webhook_retries = static_cast<unsigned>(*retries);

    auto replay = number("OSTRAND_SSE_REPLAY", max_sse_replay, 0);
    if (!replay) return replay.error();
    settings.sse_replay = static_cast<std::size_t>(*replay);

    auto timeout = number("OSTRAND_WEBHOOK_TIMEOUT", max_webhook_timeout_seconds, default_webhook_timeout_seconds);
    // The shared reader accepts 0, which is refused here; its message would say "from 0", so both
    // failures get this one instead.
    if (!timeout || *timeout == 0)
        return "OSTRAND_WEBHOOK_TIMEOUT must be a whole number of seconds from 1 to " +
               std::to_string(max_webhook_timeout_seconds);
    settings.webhook_timeout_seconds = static_cast<unsigned>(*timeout);
    return settings;
}

}  // namespace ostrand::config
