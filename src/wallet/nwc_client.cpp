// The NIP-47 client behind make_client().
//
// Threads: the io_context may run on many threads. All state below (pending table,
// relay pool, subscriptions, the notification queue) belongs to strand_; every public
// call hops there with co_spawn and back. Decoding an answer's JSON happens back on
// the caller's executor, off the strand.

#include "wallet/client.hpp"

#include "common/log.hpp"
#include "common/metrics.hpp"
#include "wallet/event.hpp"
#include "wallet/nip04.hpp"
#include "wallet/nip44.hpp"
#include "wallet/nip47.hpp"
#include "wallet/notifier.hpp"
#include "wallet/pending.hpp"
#include "wallet/reconnect.hpp"
#include "wallet/relay_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <utility>

namespace ostrand::wallet {

namespace net = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto nothrow = net::as_tuple(net::use_awaitable);

constexpr std::string_view responses_sub = "nwc-responses";
constexpr std::string_view notifications_sub = "nwc-notifications";
constexpr std::string_view info_sub = "nwc-info";

// Notifications waiting for handle_notifications; the oldest goes first when full.
constexpr std::size_t max_queued_notifications = 128;
// Copies of one notification over several relays arrive close together.
constexpr std::size_t recent_notification_ids = 4096;
// Margin for a wallet whose clock is behind ours, in the answers' "since".
constexpr std::uint64_t clock_skew_secs = 60;
// Requests never wait longer than this, whatever the configured limit says.
constexpr std::chrono::seconds max_timeout = std::chrono::hours(24 * 365 * 10);

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// The negotiated encryption and its key, derived once per client.
class Cipher {
public:
    static Result<std::shared_ptr<const Cipher>> create(bool use_nip44, const SecretKey& secret,
                                                        const XOnlyPubkey& wallet) {
        auto cipher = std::make_shared<Cipher>();
        if (use_nip44) {
            auto key = nip44::conversation_key(secret, wallet);
            if (!key) return key.error();
            cipher->nip44_.emplace(*key);
        } else {
            auto key = nip04::shared_key(secret, wallet);
            if (!key) return key.error();
            cipher->nip04_.emplace(*key);
        }
        return std::shared_ptr<const Cipher>(std::move(cipher));
    }

    bool is_nip44() const { return nip44_.has_value(); }
    std::string_view name() const { return is_nip44() ? "nip44_v2" : "nip04"; }
    std::uint32_t notification_kind() const {
        return is_nip44() ? nip47::kind_notification : nip47::kind_notification_nip04;
    }
    Result<std::string> encrypt(std::string_view plaintext) const {
        // The caller's input made the request too long, not a fault of the encryption.
        if (is_nip44() && plaintext.size() > nip44::max_plaintext)
            return Error::request_too_large(plaintext.size(), nip44::max_plaintext, "NIP-44");
        return is_nip44() ? nip44::encrypt(plaintext, *nip44_) : nip04::encrypt(plaintext, *nip04_);
    }
    Result<std::string> decrypt(std::string_view payload) const {
        return is_nip44() ? nip44::decrypt(payload, *nip44_) : nip04::decrypt(payload, *nip04_);
    }

private:
    std::optional<nip44::ConversationKey> nip44_;
    std::optional<nip04::SharedKey> nip04_;
};

struct QueuedNotification {
    Event event;
    std::shared_ptr<const Cipher> cipher;
    std::size_t relay = 0;  // the relay it came from
};

json::object responses_filter(const std::string& wallet_hex, const std::string& client_hex,
                              std::chrono::seconds timeout) {
    // Reach back far enough for the answers to requests still in flight when a
    // relay comes back.
    auto back = static_cast<std::uint64_t>(std::min<std::chrono::seconds>(timeout, 1h).count()) +
                clock_skew_secs;
    auto now = unix_now();
    return json::object{{"kinds", json::array{nip47::kind_response}},
                        {"authors", json::array{json::string(wallet_hex)}},
                        {"#p", json::array{json::string(client_hex)}},
                        {"since", now > back ? now - back : 0}};
}

json::object notifications_filter(const std::string& wallet_hex, const std::string& client_hex,
                                  std::uint32_t kind, std::optional<std::uint64_t> since) {
    json::object filter{{"kinds", json::array{kind}},
                        {"authors", json::array{json::string(wallet_hex)}},
                        {"#p", json::array{json::string(client_hex)}}};
    if (since) filter["since"] = *since;
    return filter;
}

class NwcClient final : public Wallet, public std::enable_shared_from_this<NwcClient> {
public:
    NwcClient(net::any_io_executor ex, Uri uri, Options options)
        : strand_(net::make_strand(ex)),
          uri_(std::move(uri)),
          timeout_(std::clamp<std::chrono::seconds>(options.timeout, 0s, max_timeout)),
          keys_(uri_.secret),
          client_pubkey_(keys_.public_key()),
          wallet_hex_(to_hex(uri_.wallet_pubkey.bytes)),
          client_hex_(to_hex(client_pubkey_.bytes)),
          setup_changed_(strand_),
          info_changed_(strand_),
          ready_changed_(strand_),
          seen_notifications_(recent_notification_ids),
          notifications_changed_(strand_),
          started_(unix_now()),
          relay_track_(uri_.relays.size(), RelayTrack{started_}) {
        std::vector<std::string> shown;
        for (const auto& url : uri_.relays) shown.push_back(metrics::public_relay_url(url));
        metrics::global().define_relays(std::move(shown));
    }

    // any thread
    net::awaitable<Result<void>> subscribe_notifications() override {
        auto self = shared_from_this();
        co_return co_await net::co_spawn(strand_, self->do_subscribe(), net::use_awaitable);
    }

    net::awaitable<Result<GetInfoResult>> get_info() override {
        co_return co_await call(nip47::encode_get_info(), &nip47::decode_get_info);
    }
    net::awaitable<Result<GetBalanceResult>> get_balance() override {
        co_return co_await call(nip47::encode_get_balance(), &nip47::decode_get_balance);
    }
    net::awaitable<Result<PayInvoiceResult>> pay_invoice(PayInvoiceRequest req) override {
        co_return co_await call(nip47::encode_request(req), &nip47::decode_pay_invoice);
    }
    net::awaitable<Result<MakeInvoiceResult>> make_invoice(MakeInvoiceRequest req) override {
        co_return co_await call(nip47::encode_request(req), &nip47::decode_make_invoice);
    }
    net::awaitable<Result<Transaction>> lookup_invoice(LookupInvoiceRequest req) override {
        co_return co_await call(nip47::encode_request(req), &nip47::decode_lookup_invoice);
    }
    net::awaitable<Result<ListTransactionsResult>> list_transactions(
        ListTransactionsRequest req) override {
        co_return co_await call(nip47::encode_request(req), &nip47::decode_list_transactions);
    }

    // any thread
    net::awaitable<Result<void>> handle_notifications(NotificationHandler handler) override {
        auto self = shared_from_this();
        for (;;) {
            auto next = co_await net::co_spawn(strand_, self->next_notification(), net::use_awaitable);
            if (!next) co_return Result<void>{};
            log::info("nwc", "Processing wallet notification event");
            auto parsed = parse_notification(*next);
            if (!parsed) {
                metrics::global().relay_event_dropped(next->relay, metrics::DropReason::undecodable);
                // One bad event must not end relaying: report it and go on.
                log::error("nwc", "Failed to parse notification: {}", parsed.error().text());
                log::debug("nwc", "Event content: {}", next->event.content);
                continue;
            }
            log::info("nwc", "Successfully parsed notification: {}", display_name(parsed->type));
            if (handler(*parsed) == Flow::stop) co_return Result<void>{};
        }
    }

    // any thread
    void shutdown() override {
        net::dispatch(strand_, [self = shared_from_this()] { self->do_shutdown(); });
    }

    // any thread
    net::awaitable<Status> status() override {
        auto self = shared_from_this();
        co_return co_await net::co_spawn(strand_, self->do_status(), net::use_awaitable);
    }

    // any thread
    net::awaitable<void> close_connections() override {
        auto self = shared_from_this();
        co_await net::co_spawn(strand_, self->do_close(), net::use_awaitable);
    }

private:
    enum class Setup { idle, running, ready };

    template <class T>
    net::awaitable<Result<T>> call(std::string body, Result<T> (*decode)(std::string_view)) {
        auto self = shared_from_this();
        auto content =
            co_await net::co_spawn(strand_, self->do_request(std::move(body)), net::use_awaitable);
        if (!content) co_return content.error();
        co_return decode(*content);
    }

    static Result<Notification> parse_notification(const QueuedNotification& queued) {
        auto plaintext = queued.cipher->decrypt(queued.event.content);
        if (!plaintext) return plaintext.error();
        return nip47::decode_notification(*plaintext);
    }

    // ---- on strand_ only from here on ----

    net::awaitable<Status> do_status() {
        Status out;
        if (cipher_) out.encryption = std::string(cipher_->name());
        for (std::size_t i = 0; i < uri_.relays.size(); ++i) {
            RelayStatus relay;
            relay.url = metrics::public_relay_url(uri_.relays[i]);
            relay.connected = !stopped_ && pool_ && i < pool_->size() && pool_->connected(i);
            relay.since = relay_track_[i].since;
            relay.reconnects = relay_track_[i].reconnects;
            relay.subscribed = relay.connected && i < ready_mask_.size() && ready_mask_[i] == 3;
            out.relays.push_back(std::move(relay));
        }
        co_return out;
    }

    net::awaitable<Result<void>> do_subscribe() {
        if (setup_ != Setup::ready) log::info("nwc", "Subscribing to wallet notifications...");
        auto ready = co_await ensure_setup();
        if (ready && !subscribed_logged_) {
            subscribed_logged_ = true;
            log::info("nwc", "Successfully subscribed to notifications");
        }
        co_return ready;
    }

    // Connects, negotiates and subscribes once; concurrent callers share the attempt.
    net::awaitable<Result<void>> ensure_setup() {
        if (setup_ == Setup::running) {
            auto attempt = setup_attempt_;
            while (!stopped_ && setup_ == Setup::running && attempt == setup_attempt_)
                co_await setup_changed_.wait_until(Clock::time_point::max());
            if (stopped_) co_return shut_down_error();
            if (setup_ == Setup::ready) co_return Result<void>{};
            co_return last_setup_error_.value_or(shut_down_error());
        }
        if (stopped_) co_return shut_down_error();
        if (setup_ == Setup::ready) co_return Result<void>{};

        setup_ = Setup::running;
        auto result = co_await run_setup();
        ++setup_attempt_;
        if (result) {
            setup_ = Setup::ready;
        } else {
            setup_ = Setup::idle;
            last_setup_error_ = result.error();
            if (pool_) pool_->stop();
            pool_.reset();
        }
        setup_changed_.notify_all();
        co_return result;
    }

    net::awaitable<Result<void>> run_setup() {
        if (!pool_) {
            pool_ = std::make_unique<RelayPool>(strand_, uri_.relays, uri_.secret, listener());
            ready_mask_.assign(pool_->size(), 0);
        }
        pool_->start();

        // Never give up on connecting sooner than a few seconds, even with a zero
        // request limit; but fail at once when every relay has refused.
        auto connect_deadline =
            Clock::now() + std::clamp<std::chrono::seconds>(timeout_, 5s, 60s);
        while (pool_->connected_count() == 0) {
            if (stopped_) co_return shut_down_error();
            if (pool_->all_failed() || Clock::now() >= connect_deadline)
                co_return Error(errc::relay, "no relay reachable: " + pool_->failure_summary());
            co_await pool_->changes().wait_until(connect_deadline);
        }

        auto step_limit = std::clamp<std::chrono::seconds>(timeout_, 2s, 10s);
        if (!cipher_) {
            auto cipher = co_await negotiate(Clock::now() + step_limit);
            if (!cipher) co_return cipher.error();
            cipher_ = *cipher;
        }
        if (stopped_) co_return shut_down_error();

        pool_->subscribe(std::string(responses_sub),
                         [w = wallet_hex_, c = client_hex_, t = timeout_] {
                             return responses_filter(w, c, t);
                         });
        pool_->subscribe(std::string(notifications_sub),
                         [weak = weak_from_this(), w = wallet_hex_, c = client_hex_,
                          k = cipher_->notification_kind()](std::size_t relay) {
                             std::optional<std::uint64_t> since;
                             if (auto self = weak.lock())
                                 since = self->replay_.placed(relay, unix_now(),
                                                              self->setup_ != Setup::ready);
                             return notifications_filter(w, c, k, since);
                         });

        // Subscribed once one relay has confirmed both subscriptions (EOSE). A relay
        // that never sends EOSE is trusted after the step limit.
        auto ready_deadline = Clock::now() + step_limit;
        while (!any_relay_ready() && !stopped_ && Clock::now() < ready_deadline &&
               pool_->connected_count() > 0)
            co_await ready_changed_.wait_until(ready_deadline);
        if (stopped_) co_return shut_down_error();
        if (pool_->connected_count() == 0)
            co_return Error(errc::relay, "lost every relay while subscribing: " +
                                             pool_->failure_summary());
        if (!any_relay_ready())
            log::debug("nwc", "No relay confirmed the subscriptions yet; going on");
        co_return Result<void>{};
    }

    // Reads the wallet's info event (kind 13194) to choose NIP-44 or NIP-04.
    net::awaitable<Result<std::shared_ptr<const Cipher>>> negotiate(Clock::time_point deadline) {
        json::object filter{{"kinds", json::array{nip47::kind_info}},
                            {"authors", json::array{json::string(wallet_hex_)}},
                            {"limit", 1}};
        info_event_.reset();
        auto sent = pool_->request_once(std::string(info_sub), filter);
        info_waiting_ = std::set<std::size_t>(sent.begin(), sent.end());
        while (!info_waiting_.empty() && !stopped_ && Clock::now() < deadline)
            co_await info_changed_.wait_until(deadline);
        pool_->close_subscription(std::string(info_sub));
        info_waiting_.clear();

        bool use_nip44 = false;
        if (info_event_) {
            use_nip44 = nip47::decode_info(info_event_->content, info_event_->tags).supports_nip44();
        } else {
            log::debug("nwc", "No info event from the wallet; assuming NIP-04");
        }
        info_event_.reset();
        log::debug("nwc", "Using {} encryption", use_nip44 ? "nip44_v2" : "nip04");
        metrics::global().set_encryption(use_nip44 ? metrics::Encryption::nip44_v2 : metrics::Encryption::nip04);
        co_return Cipher::create(use_nip44, uri_.secret, uri_.wallet_pubkey);
    }

    net::awaitable<Result<std::string>> do_request(std::string body) {
        if (stopped_) co_return Error::premature_exit();
        auto ready = co_await ensure_setup();
        if (stopped_) co_return Error::premature_exit();
        if (!ready) co_return ready.error();

        auto deadline = Clock::now() + timeout_;
        auto now = unix_now();
        auto content = cipher_->encrypt(body);
        if (!content) co_return content.error();
        std::vector<Tag> tags{
            {"p", wallet_hex_},
            {"encryption", std::string(cipher_->name())},
            {"expiration", std::to_string(now + static_cast<std::uint64_t>(timeout_.count()))}};
        Event request = make_event(keys_, now, nip47::kind_request, std::move(tags),
                                   std::move(*content));

        struct Wait {
            explicit Wait(const Strand& s) : timer(s) {}
            net::steady_timer timer;
            std::optional<Result<std::string>> outcome;
        };
        auto wait = std::make_shared<Wait>(strand_);
        wait->timer.expires_at(deadline);
        bool added = pending_.add(request.id, [wait](Result<std::string> outcome) {
            wait->outcome.emplace(std::move(outcome));
            wait->timer.cancel();
        });
        if (!added) co_return Error(errc::signing, "request event id already in use");
        pool_->publish(request);

        co_await wait->timer.async_wait(nothrow);
        pending_.remove(request.id);
        pool_->retire(request.id);

        if (!wait->outcome)
            co_return Clock::now() >= deadline ? Error::timeout() : Error::premature_exit();
        if (!*wait->outcome) co_return wait->outcome->error();
        auto plaintext = cipher_->decrypt(**wait->outcome);
        if (!plaintext)
            co_return Error(errc::encryption, "Can't decrypt response: " + plaintext.error().text());
        co_return std::move(*plaintext);
    }

    net::awaitable<std::optional<QueuedNotification>> next_notification() {
        while (!stopped_ && notifications_.empty())
            co_await notifications_changed_.wait_until(Clock::time_point::max());
        if (stopped_) co_return std::nullopt;
        auto next = std::move(notifications_.front());
        notifications_.pop_front();
        co_return next;
    }

    net::awaitable<void> do_close() {
        if (!stopped_ && pool_) co_await pool_->close();
        do_shutdown();
    }

    void do_shutdown() {
        if (stopped_) return;
        stopped_ = true;
        pending_.close_all(Error::premature_exit());
        if (pool_) pool_->stop();
        notifications_.clear();
        setup_changed_.notify_all();
        info_changed_.notify_all();
        ready_changed_.notify_all();
        notifications_changed_.notify_all();
        log::debug("nwc", "Relay connections shut down");
    }

    Error shut_down_error() const { return Error(errc::relay, "the relay connections were shut down"); }

    RelayPool::Listener listener() {
        std::weak_ptr<NwcClient> weak = weak_from_this();
        RelayPool::Listener l;
        l.on_message = [weak](std::size_t relay, std::string_view raw, const relay::Message& m) {
            if (auto self = weak.lock()) self->on_message(relay, raw, m);
        };
        l.on_dropped = [weak](std::size_t relay, std::string_view raw, std::string_view reason) {
            if (auto self = weak.lock()) self->on_dropped(relay, raw, reason);
        };
        l.on_state = [weak](std::size_t relay, bool connected) {
            if (auto self = weak.lock()) self->on_state(relay, connected);
        };
        return l;
    }

    void on_dropped(std::size_t relay, std::string_view raw, std::string_view reason) {
        if (reason.starts_with("EVENT"))
            metrics::global().relay_event_dropped(relay, metrics::DropReason::undecodable);
        log::trace("nwc", "Received a client notification: {}", raw);
        log::debug("nwc", "Dropping a message from {}: {}", pool_->url(relay), reason);
    }

    void on_state(std::size_t relay, bool connected) {
        metrics::global().relay_state(relay, connected);
        if (relay < relay_track_.size()) relay_track_[relay].changed(connected, unix_now());
        if (relay < ready_mask_.size()) ready_mask_[relay] = 0;
        if (!connected) replay_.lost(relay, unix_now());
        if (!connected && info_waiting_.erase(relay) > 0) info_changed_.notify_all();
        ready_changed_.notify_all();
    }

    void on_message(std::size_t relay, std::string_view raw, const relay::Message& message) {
        log::trace("nwc", "Received a client notification: {}", raw);
        if (const auto* ev = std::get_if<relay::EventMessage>(&message)) {
            on_event(relay, ev->subscription_id, ev->event);
        } else if (const auto* eose = std::get_if<relay::EoseMessage>(&message)) {
            on_eose(relay, eose->subscription_id);
        } else if (const auto* closed = std::get_if<relay::ClosedMessage>(&message)) {
            log::debug("nwc", "Relay {} closed subscription {}: {}", pool_->url(relay),
                       closed->subscription_id, closed->message);
            if (closed->subscription_id == notifications_sub &&
                !relay::is_auth_required(closed->message))
                replay_.lost(relay, unix_now());
            // Not in place until placed again (and confirmed).
            if (relay < ready_mask_.size()) {
                if (closed->subscription_id == responses_sub) ready_mask_[relay] &= ~1;
                if (closed->subscription_id == notifications_sub) ready_mask_[relay] &= ~2;
            }
            if (closed->subscription_id == info_sub && !relay::is_auth_required(closed->message) &&
                info_waiting_.erase(relay) > 0)
                info_changed_.notify_all();
        } else if (const auto* notice = std::get_if<relay::NoticeMessage>(&message)) {
            log::debug("nwc", "Notice from relay {}: {}", pool_->url(relay), notice->message);
        }
    }

    void on_eose(std::size_t relay, std::string_view subscription_id) {
        if (subscription_id == info_sub) {
            if (info_waiting_.erase(relay) > 0) info_changed_.notify_all();
            return;
        }
        if (ready_mask_.size() < pool_->size()) ready_mask_.resize(pool_->size(), 0);
        if (subscription_id == responses_sub) ready_mask_[relay] |= 1;
        if (subscription_id == notifications_sub) {
            ready_mask_[relay] |= 2;
            replay_.end_of_stored(relay);
        }
        ready_changed_.notify_all();
    }

    bool any_relay_ready() const {
        return std::any_of(ready_mask_.begin(), ready_mask_.end(), [](int m) { return m == 3; });
    }

    // Why an event may not be acted on; nullopt when it is the wallet's and meant for us.
    struct Rejection {
        std::string_view text;
        metrics::DropReason reason;
    };
    std::optional<Rejection> reject_reason(const Event& ev) const {
        if (ev.pubkey != uri_.wallet_pubkey)
            return Rejection{"author is not the wallet", metrics::DropReason::wrong_author};
        if (auto p = ev.tag_value("p")) {
            auto addressee = parse_hex32(*p);
            if (!addressee || *addressee != client_pubkey_.bytes)
                return Rejection{"addressed to another key", metrics::DropReason::wrong_addressee};
        }
        if (!verify(ev)) return Rejection{"invalid id or signature", metrics::DropReason::bad_signature};
        return std::nullopt;
    }

    void on_event(std::size_t relay, const std::string& subscription_id, const Event& ev) {
        auto id_hex = to_hex(ev.id.bytes);
        log::debug("nwc", "Received event: kind={}, author={}, id={}", ev.kind,
                   to_hex(ev.pubkey.bytes), id_hex);
        if (subscription_id != responses_sub && subscription_id != notifications_sub &&
            subscription_id != info_sub) {
            log::trace("nwc", "Ignoring event with subscription id: {}", subscription_id);
            return;
        }
        if (auto why = reject_reason(ev)) {
            metrics::global().relay_event_dropped(relay, why->reason);
            log::debug("nwc", "Dropping event {} from {}: {}", id_hex, pool_->url(relay), why->text);
            return;
        }
        if (subscription_id == info_sub) {
            if (ev.kind != nip47::kind_info) {
                log::trace("nwc", "Ignoring event with kind: {}", ev.kind);
            } else if (!info_event_ || ev.created_at > info_event_->created_at) {
                info_event_ = ev;
            }
        } else if (subscription_id == responses_sub) {
            on_response(ev, id_hex);
        } else {
            on_notification(relay, ev, id_hex);
        }
    }

    void on_response(const Event& ev, const std::string& id_hex) {
        if (ev.kind != nip47::kind_response) {
            log::trace("nwc", "Ignoring event with kind: {}", ev.kind);
            return;
        }
        auto request_id = ev.tag_value("e");
        auto bytes = request_id ? parse_hex32(*request_id) : std::nullopt;
        if (!bytes) {
            log::debug("nwc", "Dropping answer {}: no request id in its `e` tag", id_hex);
            return;
        }
        // The first answer wins; a later copy, or an answer after the time limit,
        // finds nobody waiting.
        if (!pending_.resolve(EventId{*bytes}, ev.content))
            log::debug("nwc", "No request waiting for answer {}", id_hex);
    }

    void on_notification(std::size_t relay, const Event& ev, const std::string& id_hex) {
        if (!cipher_ || ev.kind != cipher_->notification_kind()) {
            log::trace("nwc", "Ignoring event with kind: {}", ev.kind);
            return;
        }
        if (!replay_.relayed(relay, ev.created_at)) {
            // Older than this process (or than the lost connection): only remembered,
            // so that another relay's copy is not relayed either.
            if (seen_notifications_.insert(ev.id))
                log::debug("nwc", "Not relaying notification {} stored by {} before we subscribed",
                           id_hex, pool_->url(relay));
            return;
        }
        if (!seen_notifications_.insert(ev.id)) {
            log::debug("nwc", "Dropping a repeated notification {}", id_hex);
            return;
        }
        if (notifications_.size() >= max_queued_notifications) {
            log::warn("nwc", "Too many notifications waiting; dropping the oldest");
            notifications_.pop_front();
        }
        notifications_.push_back(QueuedNotification{ev, cipher_, relay});
        notifications_changed_.notify_all();
    }

    Strand strand_;
    const Uri uri_;
    const std::chrono::seconds timeout_;
    const KeyPair keys_;  // derived once: each request then costs one signature
    const XOnlyPubkey client_pubkey_;
    const std::string wallet_hex_;
    const std::string client_hex_;

    std::unique_ptr<RelayPool> pool_;
    bool stopped_ = false;

    Setup setup_ = Setup::idle;
    std::uint64_t setup_attempt_ = 0;
    std::optional<Error> last_setup_error_;
    bool subscribed_logged_ = false;
    Notifier setup_changed_;

    std::shared_ptr<const Cipher> cipher_;
    std::set<std::size_t> info_waiting_;
    std::optional<Event> info_event_;
    Notifier info_changed_;

    std::vector<int> ready_mask_;  // per relay: 1 answers EOSE, 2 notifications EOSE
    Notifier ready_changed_;

    Pending pending_;

    RecentIds seen_notifications_;
    NotificationReplay replay_{clock_skew_secs};
    std::deque<QueuedNotification> notifications_;
    Notifier notifications_changed_;

    // Per relay, for status(): when `connected` last changed, and the reconnections.
    struct RelayTrack {
        std::uint64_t since = 0;
        std::uint64_t reconnects = 0;
        bool ever_connected = false;
        void changed(bool connected, std::uint64_t now) {
            since = now;
            if (connected && ever_connected) ++reconnects;
            if (connected) ever_connected = true;
        }
    };
    const std::uint64_t started_;
    std::vector<RelayTrack> relay_track_;
};

}  // namespace

std::shared_ptr<Wallet> make_client(net::any_io_executor ex, Uri uri, Options options) {
    return std::make_shared<NwcClient>(std::move(ex), std::move(uri), options);
}

}  // namespace ostrand::wallet
