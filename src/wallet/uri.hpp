#pragma once
// The NIP-47 connection URI:
//   nostr+walletconnect://<wallet pubkey hex>?relay=<ws url>&secret=<hex>[&lud16=...]

#include "wallet/error.hpp"
#include "wallet/keys.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::wallet {

struct Uri {
    XOnlyPubkey wallet_pubkey;
    std::vector<std::string> relays;  // percent-decoded ws:// or wss:// URLs, no duplicates, URI order
    SecretKey secret;                 // the client's key
    std::optional<std::string> lud16;
};

// Errors are errc::invalid_uri with a description of the fault ("missing `secret`
// parameter", "wallet pubkey is not 64 hex digits", ...) that never contains the
// secret nor the URI text.
Result<Uri> parse_uri(std::string_view text);

}  // namespace ostrand::wallet
