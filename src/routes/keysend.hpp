#pragma once
// POST /keysend: a payment to a node's public key without an invoice
// (NIP-47 pay_keysend), answered as POST /pay is. Safe to retry with an
// Idempotency-Key: without a preimage in the body, ostrand makes one and keeps it
// with the key, so a retry sends and looks up the same payment (by the SHA-256 of
// that preimage), never a new one.

#include "credentials/credential.hpp"
#include "routes/app_state.hpp"
#include "routes/body_reader.hpp"
#include "http/message.hpp"
#include "wallet/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand::routes {

// `text` as lower-case hex when it is `digits` hex digits (either case); with
// digits == 0, any even, non-zero count. Nullopt otherwise.
std::optional<std::string> lower_hex(std::string_view text, std::size_t digits);

// The lower-case hex SHA-256 of the bytes that `hex` (valid hex) stands for.
std::string sha256_of_hex(std::string_view hex);

// The body {"pubkey": 66 hex, "amount": msats > 0, "preimage"?: 64 hex,
// "tlv_records"?: [{"type": u64, "value": hex}]} as the wallet request, hex in
// lower case; or the reader's rejection (415/413/400/422, plain text).
Decoded<wallet::PayKeysendRequest> parse_keysend_request(std::string_view body);

boost::asio::awaitable<http::Response> pay_keysend(const AppState& state, const http::Request& req,
                                                   http::BodySource& body, std::string scope,
                                                   const credentials::Credential* credential = nullptr);

}  // namespace ostrand::routes
