#pragma once
// Standard Webhooks signatures (https://www.standardwebhooks.com): the signing
// secrets and the webhook-signature header value. Pure; OpenSSL's HMAC.

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::notifications {

// A secret's key bytes, as decoded from "whsec_<base64>".
using SigningKey = std::vector<unsigned char>;

inline constexpr std::size_t min_secret_bytes = 24;
inline constexpr std::size_t max_secret_bytes = 64;
inline constexpr std::size_t max_secrets = 10;

// One or more secrets separated by spaces: "whsec_<base64 of 24 to 64 bytes>",
// at most max_secrets. The error names `variable` and never shows the value.
boost::system::result<std::vector<SigningKey>, std::string> parse_webhook_secrets(
    std::string_view text, std::string_view variable);

// The webhook-signature header value: "v1,<base64 HMAC-SHA256 of
// "<id>.<timestamp>.<body>">" per key, separated by single spaces, in key order.
// An empty list gives "".
std::string sign_webhook(const std::vector<SigningKey>& keys, std::string_view id,
                         std::int64_t timestamp, std::string_view body);

}  // namespace ostrand::notifications
