/*
 * Wraps one wallet in another with the same interface, so callers keep a plain wallet pointer
 * while their requests are measured. The request methods pass the inner wallet's awaitable to one
 * shared helper, which awaits it, records method, outcome and elapsed time in the registry, and
 * returns the result unchanged. Notification, status and shutdown calls go straight through and
 * leave no record.
 */
#include "app/metered_wallet.hpp"

#include <chrono>
#include <utility>

namespace ostrand {

namespace net = boost::asio;
using wallet::Result;
using Clock = std::chrono::steady_clock;

metrics::WalletOutcome wallet_outcome(const wallet::Error& error) {
    switch (error.code()) {
        // The wallet's own code is consulted for this error kind alone; a kind not listed here,
        // including one added later, counts as other.
        case wallet::errc::wallet_error: return metrics::wallet_outcome_from_code(error.wallet_code());
        case wallet::errc::timeout: return metrics::WalletOutcome::timeout;
        default: return metrics::WalletOutcome::other;
    }
}

namespace {

class MeteredWallet final : public wallet::Wallet {
public:
    MeteredWallet(std::shared_ptr<wallet::Wallet> inner, metrics::Registry& registry)
        : inner_(std::move(inner)), registry_(registry) {}

    net::awaitable<Result<void>> subscribe_notifications() override {
        co_return co_await inner_->subscribe_notifications();
    }
    net::awaitable<Result<wallet::GetInfoResult>> get_info() override {
        // A plain function rather than a coroutine: it hands back the awaitable of timed(), so
        // only that helper adds a frame to the request.
        return timed(metrics::WalletMethod::get_info, inner_->get_info());
    }
    net::awaitable<Result<wallet::GetBalanceResult>> get_balance() override {
        return timed(metrics::WalletMethod::get_balance, inner_->get_balance());
    }
    net::awaitable<Result<wallet::PayInvoiceResult>> pay_invoice(wallet::PayInvoiceRequest req) override {
        return timed(metrics::WalletMethod::pay_invoice, inner_->pay_invoice(std::move(req)));
    }
    net::awaitable<Result<wallet::MakeInvoiceResult>> make_invoice(wallet::MakeInvoiceRequest req) override {
        return timed(metrics::WalletMethod::make_invoice, inner_->make_invoice(std::move(req)));
    }
    net::awaitable<Result<wallet::Transaction>> lookup_invoice(wallet::LookupInvoiceRequest req) override {
        return timed(metrics::WalletMethod::lookup_invoice, inner_->lookup_invoice(std::move(req)));
    }
    net::awaitable<Result<wallet::ListTransactionsResult>> list_transactions(
        wallet::ListTransactionsRequest req) override {
        return timed(metrics::WalletMethod::list_transactions, inner_->list_transactions(std::move(req)));
    }
    net::awaitable<Result<void>> handle_notifications(NotificationHandler handler) override {
        co_return co_await inner_->handle_notifications(std::move(handler));
    }
    void shutdown() override { inner_->shutdown(); }
    net::awaitable<wallet::Status> status() override { co_return co_await inner_->status(); }
    net::awaitable<void> close_connections() override { co_await inner_->close_connections(); }

private:
    // Runs `call` (an awaitable starts only when awaited) and counts its outcome and
    // time under `method`.
    template <class T>
    net::awaitable<Result<T>> timed(metrics::WalletMethod method, net::awaitable<Result<T>> call) {
        // Read inside the coroutine body, so time runs from the caller's await and not from the
        // creation of the request.
        const auto start = Clock::now();
        auto r = co_await std::move(call);
        // An exception out of the awaited call skips this line, so only calls that return a Result
        // are counted.
        registry_.wallet_request(method, r ? metrics::WalletOutcome::ok : wallet_outcome(r.error()),
                                 Clock::now() - start);
        co_return r;
    }

    std::shared_ptr<wallet::Wallet> inner_;
    // Held by reference: the registry must outlive this wallet and its requests in flight.
    metrics::Registry& registry_;
};

}  // namespace

std::shared_ptr<wallet::Wallet> metered_wallet(std::shared_ptr<wallet::Wallet> inner,
                                               metrics::Registry& registry) {
    return std::make_shared<MeteredWallet>(std::move(inner), registry);
}

}  // namespace ostrand
