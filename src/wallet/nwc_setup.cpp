// The client's setup, as the core's setup table directs it, and the encryption: its
// negotiation, the watch for the wallet's info event, and the subscriptions that depend
// on it. On strand_ only.

#include "wallet/nwc_client.hpp"

#include "common/log.hpp"
#include "common/unix_clock.hpp"

namespace ostrand::wallet {

using Clock = std::chrono::steady_clock;
using common::unix_now;

// Logs the start on each call that finds the setup unfinished, but the success only once in the
// client's life, because subscribed_logged_ is not cleared here.
net::awaitable<Result<void>> NwcClient::do_subscribe() {
    if (core_.setup_stage() != SetupStage::ready) log::info("nwc", "Subscribing to wallet notifications...");
    auto ready = co_await ensure_setup();
    if (ready && !subscribed_logged_) {
        subscribed_logged_ = true;
        log::info("nwc", "Successfully subscribed to notifications");
    }
    co_return ready;
}

// Lets one caller run the setup while the others share its outcome: a caller that finds the stage
// neither idle nor ready waits for the attempt in progress and returns that attempt's result,
// without starting its own.
net::awaitable<Result<void>> NwcClient::ensure_setup() {
    if (stopped_) co_return shut_down_error();
    if (core_.setup_stage() == SetupStage::ready) co_return Result<void>{};
    if (core_.setup_stage() != SetupStage::idle) {
        // The attempt number tells a finished attempt from any other wake-up. A waiter that noted
        // 3 leaves the loop once the running attempt has raised it to 4.
        for (auto attempt = setup_attempt_; !stopped_ && attempt == setup_attempt_;)
            co_await setup_changed_.wait();
        if (stopped_) co_return shut_down_error();
        if (core_.setup_stage() == SetupStage::ready) co_return Result<void>{};
        co_return last_setup_error_.value_or(shut_down_error());
    }
    auto result = co_await run_setup();
    // There is no suspension from here to notify_all(), so waiters wake to a matching attempt
    // number, stage and error.
    ++setup_attempt_;
    if (!result) {
        core_.setup_failed();
        last_setup_error_ = result.error();
        // Stops the relays now; destroying the pool would only post the stop to the strand.
        if (pool_) pool_->stop();
        pool_.reset();
        // The next attempt starts with a new pool, and until it has placed the notifications
        // adopt_info() must not do so.
        notifications_placed_ = false;
    }
    setup_changed_.notify_all();
    co_return result;
}

net::awaitable<Result<void>> NwcClient::run_setup() {
    pool_ = std::make_unique<RelayPool>(strand_, uri_.relays, uri_.secret, listener());
    core_.begin_setup(Clock::now(), timeout_);
    pool_->start();
    for (;;) {
        // Each pass gives the core a fresh view of the relays and carries out the one step it
        // returns. The waits end on a change or at step.until, and either way the core is asked
        // again, so no wait decides anything by itself.
        auto step = core_.next_setup_step(setup_view());
        switch (step.what) {
            case SetupStep::Do::wait_for_relays: co_await pool_->changes().wait_until(step.until); break;
            case SetupStep::Do::wait_for_info: co_await info_changed_.wait_until(step.until); break;
            case SetupStep::Do::wait_for_subscriptions: co_await ready_changed_.wait_until(step.until); break;
            case SetupStep::Do::ask_info:
                for (auto i : step.ask)
                    if (pool_->request_once(i, std::string(ClientCore::info_sub), filters_.info()))
                        core_.info_asked(i);
                break;
            case SetupStep::Do::decide:
                if (auto decided = decide_encryption(); !decided) co_return decided.error();
                break;
            case SetupStep::Do::subscribe:
                if (step.watch_info) watch_info();
                pool_->subscribe(std::string(ClientCore::responses_sub),
                                 [f = filters_, t = timeout_] { return f.responses(unix_now(), t); });
                // Reads the kind from the current cipher without checking for one, so the decide
                // step must have stored it before this step runs.
                subscribe_notifications_filter();
                break;
            case SetupStep::Do::ready:
                if (step.unconfirmed) log::debug("nwc", "No relay confirmed the subscriptions yet; going on");
                co_return Result<void>{};
            case SetupStep::Do::fail: co_return setup_error(step.failure);
        }
    }
}

// Asks connected() first because failed() stays true after a single failed attempt: a relay that
// failed once and then connected counts as connected. Needs a live pool_.
SetupView NwcClient::setup_view() const {
    SetupView view{.now = Clock::now(), .stopped = stopped_, .relays = {}};
    for (std::size_t i = 0; i < pool_->size(); ++i)
        view.relays.push_back(pool_->connected(i) ? RelayLink::connected
                              : pool_->failed(i)  ? RelayLink::failed
                                                  : RelayLink::connecting);
    return view;
}

Error NwcClient::setup_error(SetupFailure failure) const {
    switch (failure) {
        case SetupFailure::unreachable: return Error(errc::relay, "no relay reachable: " + pool_->failure_summary());
        case SetupFailure::lost_every_relay:
            return Error(errc::relay, "lost every relay while subscribing: " + pool_->failure_summary());
        case SetupFailure::shut_down: break;
    }
    return shut_down_error();
}

Result<void> NwcClient::decide_encryption() {
    auto encryption = core_.finish_negotiation();
    metrics_.set_encryption(encryption);
    if (core_.watching_info())
        pool_->keep(std::string(ClientCore::info_sub), [f = filters_.info()] { return f; });
    else
        pool_->close_subscription(std::string(ClientCore::info_sub));
    auto cipher = Cipher::create(encryption, uri_.secret, uri_.wallet_pubkey);
    if (!cipher) return cipher.error();
    core_.set_cipher(*cipher);
    return {};
}

void NwcClient::watch_info() {
    pool_->subscribe(std::string(ClientCore::info_sub), [f = filters_.info()] { return f; });
}

// The pool calls this filter with a relay's index, so each relay gets its own `since`. The weak
// pointer keeps the pool, which the client owns, from owning the client in turn.
void NwcClient::subscribe_notifications_filter() {
    notifications_placed_ = true;
    pool_->subscribe(std::string(ClientCore::notifications_sub),
                     [weak = weak_from_this(), f = filters_,
                      k = core_.cipher()->notification_kind()](std::size_t relay) {
                         std::optional<std::uint64_t> since;
                         auto kind = k;
                         if (auto self = weak.lock()) {
                             since = self->core_.notifications_since(
                                 relay, unix_now(), self->core_.setup_stage() != SetupStage::ready);
                             // Takes the kind from the cipher in use at the time of the call, so a
                             // placement after a switch asks for the new kind; the captured one is
                             // the fallback.
                             if (const auto& cipher = self->core_.cipher()) kind = cipher->notification_kind();
                         }
                         return f.notifications(kind, since);
                     });
}

void NwcClient::on_unsupported_encryption() {
    if (stopped_ || !pool_ || !core_.renegotiate(unix_now())) return;
    watch_info();
}

void NwcClient::adopt_info() {
    auto decided = core_.finish_watch();
    if (!decided || stopped_ || !pool_) return;
    metrics_.set_encryption(*decided);
    // A decision ends the watch even when it confirms the cipher already in use.
    pool_->close_subscription(std::string(ClientCore::info_sub));
    const auto& current = core_.cipher();
    if (current && current->name() == name(*decided)) return;
    auto cipher = Cipher::create(*decided, uri_.secret, uri_.wallet_pubkey);
    if (!cipher) {
        log::error("nwc", "Cannot use {} encryption: {}", name(*decided), cipher.error().text());
        return;
    }
    log::debug("nwc", "Switching to {} encryption", name(*decided));
    // Must come before the subscription below, which reads its kind from this cipher. If creating
    // the cipher failed, the old one stays in use.
    core_.set_cipher(*cipher);
    // Not placed yet: the setup places it with the new kind.
    if (notifications_placed_) subscribe_notifications_filter();
}

}  // namespace ostrand::wallet
