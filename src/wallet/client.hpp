#pragma once
// The NIP-47 (Nostr Wallet Connect) client: the one header the rest of the
// service includes. It speaks NIP-47 results and errors, never HTTP.

#include "wallet/error.hpp"
#include "wallet/uri.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ostrand::wallet {

enum class TransactionType { incoming, outgoing };
enum class TransactionState { pending, settled, expired, failed, accepted };

std::string_view to_string(TransactionType t);   // "incoming" / "outgoing"
std::string_view to_string(TransactionState s);  // "pending", "settled", ...

// A NIP-47 transaction object (lookup_invoice result, list_transactions element).
struct Transaction {
    std::optional<TransactionType> type;
    std::optional<TransactionState> state;
    std::optional<std::string> invoice;
    std::optional<std::string> description;
    std::optional<std::string> description_hash;
    std::optional<std::string> preimage;
    std::string payment_hash;
    std::uint64_t amount = 0;     // msats
    std::uint64_t fees_paid = 0;  // msats
    std::optional<std::uint64_t> created_at;  // Unix seconds
    std::optional<std::uint64_t> expires_at;
    std::optional<std::uint64_t> settled_at;
    std::optional<boost::json::value> metadata;  // JSON null is stored as absent
};

struct GetInfoResult {
    std::optional<std::string> alias;
    std::optional<std::string> color;
    std::optional<std::string> pubkey;
    std::optional<std::string> network;
    std::optional<std::uint32_t> block_height;
    std::optional<std::string> block_hash;
    std::vector<std::string> methods;  // as the wallet listed them, unknown names kept
    std::vector<std::string> notifications;
};

struct GetBalanceResult {
    std::uint64_t balance = 0;  // msats
};

struct PayInvoiceRequest {
    std::string invoice;
    std::optional<std::uint64_t> amount;  // msats; absent means no "amount" param
};
struct PayInvoiceResult {
    std::string preimage;
    std::optional<std::uint64_t> fees_paid;  // msats
};

struct MakeInvoiceRequest {
    std::uint64_t amount = 0;  // msats
    std::optional<std::string> description;
    std::optional<std::string> description_hash;
    std::optional<std::uint64_t> expiry;  // seconds
};
struct MakeInvoiceResult {
    std::string invoice;
    std::optional<std::string> payment_hash;
    std::optional<std::uint64_t> expires_at;
};

struct LookupInvoiceRequest {
    std::optional<std::string> payment_hash;
    std::optional<std::string> invoice;
};

struct ListTransactionsRequest {
    std::optional<std::uint64_t> from;
    std::optional<std::uint64_t> until;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    std::optional<bool> unpaid;
    std::optional<TransactionType> type;
};
struct ListTransactionsResult {
    std::vector<Transaction> transactions;
};

// pay_keysend: a payment to a node's public key, without an invoice.
struct TlvRecord {
    std::uint64_t type = 0;
    std::string value;  // hex
};
struct PayKeysendRequest {
    std::uint64_t amount = 0;  // msats
    std::string pubkey;        // hex
    std::optional<std::string> preimage;  // hex; absent: the wallet makes one
    std::vector<TlvRecord> tlv_records;   // empty: no "tlv_records" param
};
using PayKeysendResult = PayInvoiceResult;

// make_hold_invoice: an invoice for a payment hash whose preimage the caller keeps;
// a payment to it is held until settle_hold_invoice or cancel_hold_invoice.
struct MakeHoldInvoiceRequest {
    std::uint64_t amount = 0;  // msats
    std::string payment_hash;  // hex
    std::optional<std::string> description;
    std::optional<std::string> description_hash;
    std::optional<std::uint64_t> expiry;  // seconds
    std::optional<std::uint64_t> min_cltv_expiry_delta;  // blocks
};
using MakeHoldInvoiceResult = MakeInvoiceResult;
struct SettleHoldInvoiceRequest {
    std::string preimage;  // hex
};
struct CancelHoldInvoiceRequest {
    std::string payment_hash;  // hex
};

// The wallet's own budget for this connection (NIP-47 get_budget); a wallet without
// one answers with every field absent.
struct GetBudgetResult {
    std::optional<std::uint64_t> used_budget;   // msats
    std::optional<std::uint64_t> total_budget;  // msats
    std::optional<std::uint64_t> renews_at;     // Unix seconds
    std::optional<std::string> renewal_period;  // "daily", "weekly", "monthly", "yearly", "never"
};

enum class NotificationType { payment_received, payment_sent, hold_invoice_accepted };
std::string_view to_string(NotificationType t);  // "payment_received", ...
std::string_view display_name(NotificationType t);  // "PaymentReceived", ...

struct PaymentNotification {
    std::optional<TransactionType> type;
    std::optional<TransactionState> state;
    std::string invoice;
    std::optional<std::string> description;
    std::optional<std::string> description_hash;
    std::string preimage;
    std::string payment_hash;
    std::uint64_t amount = 0;
    std::uint64_t fees_paid = 0;
    std::optional<std::uint64_t> created_at;
    std::optional<std::uint64_t> expires_at;
    std::uint64_t settled_at = 0;
    std::optional<boost::json::value> metadata;
};

struct HoldInvoiceNotification {
    TransactionType type = TransactionType::incoming;
    std::optional<TransactionState> state;
    std::string invoice;
    std::optional<std::string> description;
    std::optional<std::string> description_hash;
    std::string payment_hash;
    std::uint64_t amount = 0;
    std::uint64_t created_at = 0;
    std::uint64_t expires_at = 0;
    std::uint32_t settle_deadline = 0;
    std::optional<boost::json::value> metadata;
};

struct Notification {
    NotificationType type;
    std::variant<PaymentNotification, HoldInvoiceNotification> body;
};

enum class Flow { go_on, stop };

class Metrics;

struct Options {
    std::chrono::seconds timeout{30};  // each request's time limit
    // Counts the requests and the relays' figures; must outlive the client. Without it
    // the client counts into one of its own that nobody reads.
    Metrics* metrics = nullptr;
};

// What the client knows of its connections, for health checks. Read-only.
struct RelayStatus {
    std::string url;  // the relay URL without user info, query or fragment
    bool connected = false;
    std::uint64_t since = 0;       // Unix seconds of the last change of `connected` (else the start)
    std::uint64_t reconnects = 0;  // connections after the first
    bool subscribed = false;       // the relay confirmed the answer and notification subscriptions
    // Times in a row the relay closed the notification subscription soon after it was
    // placed; 0 once a placement has held a minute.
    std::uint64_t notification_closes = 0;
};
struct Status {
    std::optional<std::string> encryption;  // "nip44_v2" or "nip04" once negotiated
    // No info event of the wallet was seen: `encryption` is NIP-04 by assumption, and the
    // client still watches for the info event.
    bool encryption_assumed = false;
    std::vector<RelayStatus> relays;        // in the order of the connection URI
    std::size_t requests_waiting = 0;       // requests sent and not yet answered or ended
};

// The wallet as the service sees it. Implemented by the NIP-47 client below and
// by fakes in tests. All members: any thread, any number of concurrent calls;
// each caller gets the answer to its own request.
class Wallet {
public:
    virtual ~Wallet() = default;

    // First call: connects to the relays, learns the wallet's encryption, places
    // the answer and notification subscriptions. Success once at least one relay
    // is connected and subscribed.
    virtual boost::asio::awaitable<Result<void>> subscribe_notifications() = 0;

    virtual boost::asio::awaitable<Result<GetInfoResult>> get_info() = 0;
    virtual boost::asio::awaitable<Result<GetBalanceResult>> get_balance() = 0;
    virtual boost::asio::awaitable<Result<PayInvoiceResult>> pay_invoice(PayInvoiceRequest req) = 0;
    virtual boost::asio::awaitable<Result<MakeInvoiceResult>> make_invoice(MakeInvoiceRequest req) = 0;
    virtual boost::asio::awaitable<Result<Transaction>> lookup_invoice(LookupInvoiceRequest req) = 0;
    virtual boost::asio::awaitable<Result<ListTransactionsResult>> list_transactions(
        ListTransactionsRequest req) = 0;
    // Wallets that do not carry these (test doubles) answer as a wallet that lacks
    // the method would: NOT_IMPLEMENTED.
    virtual boost::asio::awaitable<Result<PayKeysendResult>> pay_keysend(PayKeysendRequest) {
        co_return Error::from_wallet("NOT_IMPLEMENTED", "pay_keysend");
    }
    virtual boost::asio::awaitable<Result<MakeHoldInvoiceResult>> make_hold_invoice(MakeHoldInvoiceRequest) {
        co_return Error::from_wallet("NOT_IMPLEMENTED", "make_hold_invoice");
    }
    virtual boost::asio::awaitable<Result<void>> settle_hold_invoice(SettleHoldInvoiceRequest) {
        co_return Error::from_wallet("NOT_IMPLEMENTED", "settle_hold_invoice");
    }
    virtual boost::asio::awaitable<Result<void>> cancel_hold_invoice(CancelHoldInvoiceRequest) {
        co_return Error::from_wallet("NOT_IMPLEMENTED", "cancel_hold_invoice");
    }

    // Calls `handler` once per notification, one at a time, in arrival order.
    // Returns success when the relay connections were shut down (or the handler
    // said stop).
    using NotificationHandler = std::function<Flow(const Notification&)>;
    virtual boost::asio::awaitable<Result<void>> handle_notifications(NotificationHandler handler) = 0;

    // Closes the relay connections; pending calls end with "premature exit" and
    // handle_notifications returns. Any thread.
    virtual void shutdown() = 0;

    // The state of the relay connections and the negotiated encryption. Any thread.
    virtual boost::asio::awaitable<Status> status() { co_return Status{}; }

    // get_budget, for wallets whose info lists it. Not counted in the request
    // metrics, whose families list the six methods above.
    virtual boost::asio::awaitable<Result<GetBudgetResult>> get_budget() {
        co_return Error::unsupported_method("get_budget");
    }

    // The orderly stop: as shutdown(), but the relays are told with a close frame and
    // get a moment (bounded) to answer it. Completes once the connections are closed.
    virtual boost::asio::awaitable<void> close_connections() {
        shutdown();
        co_return;
    }
};

// Creates the NIP-47 client. No network traffic; cannot fail. The returned
// handle may be copied: copies share relay connections and subscriptions.
std::shared_ptr<Wallet> make_client(boost::asio::any_io_executor ex, Uri uri, Options options);

}  // namespace ostrand::wallet
