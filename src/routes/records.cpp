/*
 * Copies wallet transactions into reply records and turns reply records into JSON text. The text
 * grows in one std::string: an ObjectWriter appends members to it, and arrays and metadata are
 * appended to that same string right after their key. close() has to run before the string is
 * returned or more text follows the object. append_transaction serves both the single reply and
 * the list, so a transaction looks the same in both.
 */
#include "routes/records.hpp"

#include "common/json_writer.hpp"

namespace ostrand::routes {

namespace {

// Appends to out, so it can write a value behind a key already in place. The comma goes before
// each item but the first, and an empty list gives [].
void append_string_array(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ',';
        json::append_string(out, items[i]);
    }
    out += ']';
}

void append_transaction(std::string& out, const TransactionResponse& r) {
    json::ObjectWriter w(out);
    w.string_or_null("type", r.type)
        .string_or_null("state", r.state)
        .string_or_null("invoice", r.invoice)
        .string_or_null("description", r.description)
        .string_or_null("preimage", r.preimage)
        .string("payment_hash", r.payment_hash)
        .u64("amount", r.amount)
        .u64("fees_paid", r.fees_paid)
        .u64_or_null("created_at", r.created_at)
        .u64_or_null("expires_at", r.expires_at)
        .u64_or_null("settled_at", r.settled_at);
    // Without metadata the key itself is skipped, unlike the members above. key() has to come
    // first, since the value is then appended directly behind it.
    if (r.metadata) json::append_sorted(w.key("metadata").out(), *r.metadata);
    w.close();
}

}  // namespace

TransactionResponse TransactionResponse::from_wallet(const wallet::Transaction& tx) {
    TransactionResponse r;
    // Type and state become text here; an unset one stays unset and is later written as null.
    if (tx.type) r.type = std::string(wallet::to_string(*tx.type));
    if (tx.state) r.state = std::string(wallet::to_string(*tx.state));
    r.invoice = tx.invoice;
    r.description = tx.description;
    r.preimage = tx.preimage;
    r.payment_hash = tx.payment_hash;
    r.amount = tx.amount;
    r.fees_paid = tx.fees_paid;
    r.created_at = tx.created_at;
    r.expires_at = tx.expires_at;
    r.settled_at = tx.settled_at;
    // A JSON null counts as no metadata, whoever decoded the transaction.
    if (tx.metadata && !tx.metadata->is_null()) r.metadata = tx.metadata;
    return r;
}

std::string to_json(const InfoResponse& r) {
    std::string out;
    json::ObjectWriter w(out);
    // block_height is widened from 32 to 64 bits. The test is for presence, not value, so height 0
    // is written as 0 and an unset height as null.
    w.string_or_null("alias", r.alias)
        .string_or_null("color", r.color)
        .string_or_null("pubkey", r.pubkey)
        .string_or_null("network", r.network)
        .u64_or_null("block_height", r.block_height ? std::optional<std::uint64_t>(*r.block_height)
                                                    : std::nullopt)
        .string_or_null("block_hash", r.block_hash);
    append_string_array(w.key("methods").out(), r.methods);
    append_string_array(w.key("notifications").out(), r.notifications);
    w.close();
    return out;
}

std::string to_json(const BalanceResponse& r) {
    std::string out;
    json::ObjectWriter w(out);
    // Both units are sent; a balance of 1999 msats made by from_msats gives 1999 and 1.
    w.u64("balance_msats", r.balance_msats).u64("balance_sats", r.balance_sats);
    w.close();
    return out;
}

std::string to_json(const PayResponse& r) {
    std::string out;
    json::ObjectWriter w(out);
    // A fee of 0 and an unset fee stay distinct in the reply: 0 against null.
    w.string("preimage", r.preimage).u64_or_null("fees_paid", r.fees_paid);
    w.close();
    return out;
}

std::string to_json(const InvoiceResponse& r) {
    std::string out;
    json::ObjectWriter w(out);
    w.string("invoice", r.invoice)
        .string_or_null("payment_hash", r.payment_hash)
        .u64_or_null("expires_at", r.expires_at);
    w.close();
    return out;
}

std::string to_json(const TransactionResponse& r) {
    std::string out;
    append_transaction(out, r);
    return out;
}

std::string to_json(const TransactionListResponse& r) {
    // The outer object is written by hand, and each transaction opens and closes its own writer
    // inside the array. No transactions gives {"transactions":[]}.
    std::string out = "{\"transactions\":[";
    for (std::size_t i = 0; i < r.transactions.size(); ++i) {
        if (i != 0) out += ',';
        append_transaction(out, r.transactions[i]);
    }
    out += "]}";
    return out;
}

std::string to_json(const ErrorResponse& r) {
    std::string out;
    json::ObjectWriter w(out);
    w.string("error", r.error);
    w.close();
    return out;
}

}  // namespace ostrand::routes
