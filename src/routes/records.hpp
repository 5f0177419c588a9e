#pragma once
// The REST API's request and reply records, and their compact JSON text.
// Reply keys are written in declaration order; "or null" members are always
// written (null when absent), and only a transaction's metadata is left out
// when absent.

#include "http/message.hpp"
#include "wallet/client.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrand::routes {

// ---- replies ----

struct InfoResponse {
    std::optional<std::string> alias;
    std::optional<std::string> color;
    std::optional<std::string> pubkey;
    std::optional<std::string> network;
    std::optional<std::uint32_t> block_height;
    std::optional<std::string> block_hash;
    std::vector<std::string> methods;        // in the wallet's order
    std::vector<std::string> notifications;  // in the wallet's order
};

struct BalanceResponse {
    std::uint64_t balance_msats = 0;
    std::uint64_t balance_sats = 0;  // balance_msats / 1000, remainder dropped

    static BalanceResponse from_msats(std::uint64_t msats) { return {msats, msats / 1000}; }
};

struct PayResponse {
    std::string preimage;
    std::optional<std::uint64_t> fees_paid;  // msats
};

struct InvoiceResponse {
    std::string invoice;
    std::optional<std::string> payment_hash;
    std::optional<std::uint64_t> expires_at;  // Unix seconds
};

struct TransactionResponse {
    std::optional<std::string> type;   // "incoming" / "outgoing"
    std::optional<std::string> state;  // "pending", "settled", ...
    std::optional<std::string> invoice;
    std::optional<std::string> description;
    std::optional<std::string> preimage;
    std::string payment_hash;
    std::uint64_t amount = 0;     // msats
    std::uint64_t fees_paid = 0;  // msats
    std::optional<std::uint64_t> created_at;  // Unix seconds
    std::optional<std::uint64_t> expires_at;
    std::optional<std::uint64_t> settled_at;
    std::optional<boost::json::value> metadata;  // left out of the text when absent

    // Copies a NIP-47 transaction; its description_hash is not carried over.
    static TransactionResponse from_wallet(const wallet::Transaction& tx);
};

struct TransactionListResponse {
    std::vector<TransactionResponse> transactions;  // in the wallet's order
};

struct ErrorResponse {
    std::string error;
};

std::string to_json(const InfoResponse& r);
std::string to_json(const BalanceResponse& r);
std::string to_json(const PayResponse& r);
std::string to_json(const InvoiceResponse& r);
std::string to_json(const TransactionResponse& r);
std::string to_json(const TransactionListResponse& r);
std::string to_json(const ErrorResponse& r);

// Status 200, Content-Type application/json, the record as its compact text.
template <class Record>
http::Response json_reply(const Record& r) {
    return http::Response::json(200, to_json(r));
}

// ---- requests ----

// POST /pay body. Array form: [invoice, amount].
struct PayRequest {
    std::string invoice;
    std::optional<std::uint64_t> amount;  // msats
};

// POST /invoice body. Array form: [amount_sats, description, description_hash, expiry].
// amount_sats is at most u64 max / 1000, so amount_sats * 1000 always fits.
struct CreateInvoiceRequest {
    std::uint64_t amount_sats = 0;
    std::optional<std::string> description;
    std::optional<std::string> description_hash;
    std::optional<std::uint64_t> expiry;  // seconds
};

// GET /transactions query string.
struct TransactionsQuery {
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    std::optional<std::string> type;
    std::optional<bool> unpaid;
};

}  // namespace ostrand::routes
