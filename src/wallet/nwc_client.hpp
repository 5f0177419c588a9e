#pragma once
// The NIP-47 client behind make_client(), private to the wallet folder: the rest of the
// service includes client.hpp. nwc_client.cpp has the calls, the notifications and the
// relay events; nwc_setup.cpp the setup and the encryption's negotiation and watch.
//
// Threads: the io_context may run on many threads. The core, the relay pool and the
// waiting coroutines belong to strand_. A wallet call is a coroutine spawned on the
// strand: it publishes the request and waits there, until its time limit, for the core
// to hand it the answer (or the shutdown's "premature exit"). The caller's cancellation
// reaches it on the strand (co_spawn dispatches it there) and ends the wait. The answer
// is decrypted and decoded back on the caller's executor, off the strand.

#include "common/async_event.hpp"
#include "wallet/client.hpp"
#include "wallet/client_core.hpp"
#include "wallet/filters.hpp"
#include "wallet/keys.hpp"
#include "wallet/metrics.hpp"
#include "wallet/relay_pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::wallet {

namespace net = boost::asio;

// An answer's content, still encrypted, with the cipher that opens it.
struct Answer {
    std::string content;
    std::shared_ptr<const Cipher> cipher;
};

class NwcClient final : public Wallet, public std::enable_shared_from_this<NwcClient> {
public:
    NwcClient(net::any_io_executor ex, Uri uri, Options options);

    // ---- any thread ----

    net::awaitable<Result<void>> subscribe_notifications() override;
    net::awaitable<Result<GetInfoResult>> get_info() override;
    net::awaitable<Result<GetBalanceResult>> get_balance() override;
    net::awaitable<Result<GetBudgetResult>> get_budget() override;
    net::awaitable<Result<PayInvoiceResult>> pay_invoice(PayInvoiceRequest req) override;
    net::awaitable<Result<MakeInvoiceResult>> make_invoice(MakeInvoiceRequest req) override;
    net::awaitable<Result<Transaction>> lookup_invoice(LookupInvoiceRequest req) override;
    net::awaitable<Result<PayKeysendResult>> pay_keysend(PayKeysendRequest req) override;
    net::awaitable<Result<MakeHoldInvoiceResult>> make_hold_invoice(MakeHoldInvoiceRequest req) override;
    net::awaitable<Result<void>> settle_hold_invoice(SettleHoldInvoiceRequest req) override;
    net::awaitable<Result<void>> cancel_hold_invoice(CancelHoldInvoiceRequest req) override;
    net::awaitable<Result<ListTransactionsResult>> list_transactions(ListTransactionsRequest req) override;
    net::awaitable<Result<void>> handle_notifications(NotificationHandler handler) override;
    void shutdown() override { net::dispatch(strand_, [self = shared_from_this()] { self->do_shutdown(); }); }

    net::awaitable<Status> status() override;
    net::awaitable<void> close_connections() override;

private:
    // Times and counts the call under `method`; the answer is opened on the caller's
    // executor.
    template <class T>
    net::awaitable<Result<T>> call(WalletMethod method, std::string body, Result<T> (*decode)(std::string_view));

    template <class T>
    net::awaitable<Result<T>> exchange(std::string body, Result<T> (*decode)(std::string_view));

    // ---- on strand_ only from here on ----

    // One request and its answer: the answer's content, the time limit, "premature exit"
    // (shutdown, the caller's cancellation) or why nothing was sent.
    net::awaitable<Result<Answer>> request(std::string body);
    net::awaitable<Status> make_status();
    net::awaitable<Result<void>> do_subscribe();

    // Connects, negotiates and subscribes once; concurrent callers share the attempt.
    net::awaitable<Result<void>> ensure_setup();

    // Does what the core's setup table says until it says ready or fail.
    net::awaitable<Result<void>> run_setup();
    SetupView setup_view() const;
    Error setup_error(SetupFailure failure) const;

    // The negotiation is over: its encryption, from the wallet's info event or assumed.
    // Without an info event the REQ stays open, and is placed on every relay that
    // connects, until the event arrives (adopt_info).
    Result<void> decide_encryption();
    void watch_info();

    // Places (or places again) the notification subscription; its kind is the current
    // cipher's, asked at each placement.
    void subscribe_notifications_filter();

    // The wallet refused our encryption: ask the relays for its info event again.
    void on_unsupported_encryption();

    // An info event came while watching: take its encryption, end the watch.
    void adopt_info();
    net::awaitable<std::optional<QueuedNotification>> next_notification();
    net::awaitable<void> do_close();
    void do_shutdown();

    static Error shut_down_error() { return Error(errc::relay, "the relay connections were shut down"); }

    RelayPool::Listener listener();
    void wake(std::size_t relay, const ClientCore::Changes& changes);

    Strand strand_;
    const Uri uri_;
    const std::chrono::seconds timeout_;
    const std::unique_ptr<Metrics> own_metrics_;
    Metrics& metrics_;
    const KeyPair keys_;  // derived once: each request then costs one signature
    const Filters filters_;
    // The relay URLs as they may be shown (no user info, query or fragment), in URI order.
    const std::vector<std::string> shown_relays_;

    ClientCore core_;
    std::unique_ptr<RelayPool> pool_;
    bool notifications_placed_ = false;  // on pool_
    bool stopped_ = false;
    std::uint64_t setup_attempt_ = 0;
    std::optional<Error> last_setup_error_;
    bool subscribed_logged_ = false;
    common::AsyncEvent setup_changed_;
    common::AsyncEvent info_changed_;
    common::AsyncEvent ready_changed_;
    common::AsyncEvent notifications_changed_;
};

}  // namespace ostrand::wallet
