// The NIP-47 client against a real relay and a scriptable wallet service: every
// method in both encryptions, every error a wallet can cause, concurrency, relay
// failures, authentication and notifications.
#include "common/log.hpp"
#include "support/peers.hpp"
#include "wallet/client.hpp"
#include "wallet/keys.hpp"
#include "wallet/metrics.hpp"
#include "wallet/nip44.hpp"
#include "wallet/nip47.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrand::test {
namespace {

namespace net = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using wallet::errc;

// An io_context on several threads, as the service runs it.
class Harness {
public:
    // Every member exists before the first thread starts, since the threads are made in the body
    // and not in the initialiser list. The work guard keeps run() from returning while the context
    // has nothing to do, which is the state it is in until a test spawns its first call.
    explicit Harness(int threads = 4) : guard_(ioc_.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    // The order matters. The clients are shut down while the threads still run, because the
    // closing work needs a thread to run on. Every thread is joined before the vector goes, as
    // destroying a joinable std::thread ends the program.
    ~Harness() {
        for (auto& c : clients_) c->shutdown();
        // From here run() may return by itself once the last handler is done.
        guard_.reset();
        // Give the shutdowns a moment to close the sockets, then stop whatever is left.
        std::this_thread::sleep_for(50ms);
        // stop() makes run() return even if a coroutine is still suspended, so the joins below
        // cannot hang on a call that did not end. Handlers not run by then are dropped when the
        // context is destroyed.
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }

    // Builds a client from the wallet's connection URI and keeps a reference for the destructor to
    // shut down. `metrics` is passed on as a bare pointer, so the caller's object has to outlive
    // the clients; a test that passes one declares it before its Harness.
    std::shared_ptr<wallet::Wallet> client(const std::string& uri, std::chrono::seconds timeout,
                                           wallet::Metrics* metrics = nullptr) {
        auto parsed = wallet::parse_uri(uri);
        // A bad URI is a mistake in the test's setup, so it ends the test by an exception instead
        // of coming back as a result to check.
        if (!parsed) throw std::runtime_error("bad uri: " + parsed.error().text());
        auto c = wallet::make_client(ioc_.get_executor(), std::move(*parsed), {timeout, metrics});
        // The list has no lock: clients are made from the test thread, and the destructor runs
        // there too.
        clients_.push_back(c);
        return c;
    }

    // Starts the work on the io threads and returns at once, so many calls can be under way
    // together. An exception thrown inside the work is stored in the future and thrown again by
    // get().
    template <class T>
    std::future<T> spawn(net::awaitable<T> work) {
        return net::co_spawn(ioc_, std::move(work), net::use_future);
    }

    // Blocks the calling thread until the work ends, so it belongs on the test thread; on an io
    // thread it would take away one of the threads that have to finish the work.
    template <class T>
    T run(net::awaitable<T> work, std::chrono::seconds limit = 30s) {
        auto f = spawn(std::move(work));
        // Turns a hang into a failure. A future made by use_future does not wait in its
        // destructor, unlike one from std::async, so the throw leaves at once.
        if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("call did not end");
        return f.get();
    }

    net::io_context& ioc() { return ioc_; }

private:
    // The context is declared first because the guard takes its executor from it, and because
    // members are destroyed in reverse: clients, threads and guard are gone before the context.
    net::io_context ioc_;
    net::executor_work_guard<net::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<wallet::Wallet>> clients_;
};

// Collects the notifications a handler receives, for a test thread to wait on.
class Inbox {
public:
    // The returned function holds a bare pointer to this Inbox and is called on an io thread while
    // the test thread may be in wait(), hence the lock. It answers go_on each time, so one
    // listener can deliver a whole series.
    wallet::Wallet::NotificationHandler handler() {
        return [this](const wallet::Notification& n) {
            std::lock_guard lock(mutex_);
            got_.push_back(n);
            cv_.notify_all();
            return wallet::Flow::go_on;
        };
    }
    // The first `count` notifications, or fewer after `limit`.
    std::vector<wallet::Notification> wait(std::size_t count, std::chrono::milliseconds limit = 10s) {
        // got_ is never emptied, so `count` is a running total since the Inbox was made: after
        // wait(2), wait(3) asks for one more. The whole list is copied under the lock, so it can
        // hold more than `count` when others have arrived as well.
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so notifications that came before the call
        // count too. The result is ignored: after the limit the caller gets the shorter list and
        // checks its size. Tests also use this the other way round, asking for one too many to
        // show that nothing extra arrives.
        cv_.wait_for(lock, limit, [&] { return got_.size() >= count; });
        return got_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<wallet::Notification> got_;
};

// For payment_received and payment_sent only: on a hold invoice's body std::get throws
// std::bad_variant_access. The reference points into `n`, which has to outlive it.
const std::string& payment_hash_of(const wallet::Notification& n) {
    return std::get<wallet::PaymentNotification>(n.body).payment_hash;
}

// Builds the instruction for WalletProcess::notify with the fields of a settled payment filled in.
// Type, hash and amount vary, so a test can tell its notifications apart; "payment_sent" becomes
// outgoing and other types incoming. The object is returned by value, so a test can add
// instructions such as wrong_key to it.
json::object payment(std::string_view type, std::string_view hash, std::uint64_t amount) {
    return {{"notification_type", type},
            {"notification",
             {{"type", type == "payment_sent" ? "outgoing" : "incoming"},
              {"state", "settled"},
              {"invoice", "lnbc1test"},
              {"preimage", std::string(64, '1')},
              {"payment_hash", hash},
              {"amount", amount},
              {"fees_paid", 0},
              {"created_at", 1700000000},
              {"settled_at", 1700000001}}}};
}

// Returns the second element of the first tag with this name. For [["p","ab"],["expiration","17"]]
// and "expiration" that is "17". A missing tag and a tag with an empty value both give an empty
// string.
std::string tag_value(const json::array& tags, std::string_view name) {
    for (const auto& t : tags) {
        const auto& a = t.as_array();
        if (a.size() >= 2 && a[0].as_string() == name) return std::string(a[1].as_string());
    }
    return {};
}

// Whole seconds, rounded down, the same unit as the expiration tag it is compared with.
std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The parameter is the set of encryptions the test wallet offers, handed to WalletProcess::start
// as it is.
class WalletClientModes : public ::testing::TestWithParam<const char*> {};

// Calls are made one after the other, each answered before the next is sent, so the wallet's
// record at the end has the six requests in the order of the calls.
TEST_P(WalletClientModes, EveryMethodAnswersWithTheNegotiatedEncryption) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    const std::string mode = GetParam();
    auto relay = RelayProcess::start();
    auto wallet = WalletProcess::start({relay.url}, mode);
    Harness h;
    auto client = h.client(wallet.uri, 10s);
    ASSERT_TRUE(h.run(client->subscribe_notifications()));

    // The values expected here are the test wallet's fixed answers, so a field decoded into the
    // wrong place shows up.
    auto info = h.run(client->get_info());
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->alias, "ostrand test wallet");
    EXPECT_EQ(info->network, "mainnet");
    EXPECT_EQ(info->block_height, 871234u);
    EXPECT_EQ(info->methods.size(), 10u);
    EXPECT_EQ(info->notifications,
              (std::vector<std::string>{"payment_received", "payment_sent", "hold_invoice_accepted"}));

    auto balance = h.run(client->get_balance());
    ASSERT_TRUE(balance) << balance.error().text();
    EXPECT_EQ(balance->balance, 1234000u);

    // The hash the wallet returns here is the key for the lookup below, which ties the two answers
    // to one invoice.
    auto made = h.run(client->make_invoice({.amount = 21000, .description = std::string("coffee")}));
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(made->payment_hash.has_value());
    EXPECT_FALSE(made->invoice.empty());

    auto found = h.run(client->lookup_invoice({.payment_hash = made->payment_hash}));
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->payment_hash, *made->payment_hash);
    EXPECT_EQ(found->amount, 21000u);
    EXPECT_EQ(found->description, "coffee");
    // Nobody has paid the invoice, so it is still pending.
    EXPECT_EQ(found->state, wallet::TransactionState::pending);

    // The limit has to reach the wallet for exactly two to come back. One invoice has been made by
    // now, so the rest are entries the wallet already had.
    auto listed = h.run(client->list_transactions({.limit = 2}));
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->transactions.size(), 2u);

    // The invoice text carries no readable amount, so the amount is given beside it. The fee
    // expected below is a thousandth of that: 5000 gives 5.
    auto paid = h.run(client->pay_invoice({.invoice = "lnbc-not-decodable", .amount = 5000}));
    ASSERT_TRUE(paid) << paid.error().text();
    EXPECT_EQ(paid->preimage.size(), 64u);
    EXPECT_EQ(paid->fees_paid, 5u);

    // What went over the wire: p, encryption and expiration tags on every request.
    const std::string scheme = mode == std::string("nip04") ? "nip04" : "nip44_v2";
    // wait_requests returns once the wallet has recorded six, and the assertion then rules out a
    // different number. The indexes below rely on that.
    auto requests = wallet.wait_requests(6);
    ASSERT_EQ(requests.size(), 6u);
    const char* methods[] = {"get_info", "get_balance", "make_invoice", "lookup_invoice", "list_transactions", "pay_invoice"};
    for (std::size_t i = 0; i < 6; ++i) {
        const auto& r = requests[i].as_object();
        SCOPED_TRACE(methods[i]);
        EXPECT_EQ(json::value_to<std::string>(r.at("method")), methods[i]);
        // A wallet offering "nip44" or "both" must be spoken to in nip44_v2; NIP-04 is used when
        // it is the one scheme on offer.
        EXPECT_EQ(json::value_to<std::string>(r.at("encryption")), scheme);
        EXPECT_FALSE(r.contains("ignored"));
        const auto& tags = r.at("tags").as_array();
        EXPECT_EQ(tag_value(tags, "p"), wallet.wallet_pubkey);
        EXPECT_EQ(tag_value(tags, "encryption"), scheme);
        // std::stoull throws on the empty string that tag_value gives for a missing tag, so a
        // request without an expiration fails here.
        auto expiration = std::stoull(tag_value(tags, "expiration"));
        // The expiration is the sending time plus the 10 s limit. A request sent at 100 carries
        // 110, and the check passes up to a clock of 105, since 110 + 5 is not below 105 + 10.
        // Adding 5 on the left avoids a subtraction on unsigned numbers.
        EXPECT_GE(expiration + 5, unix_now() + 10);
        // The clock has not gone back since the request was sent, so the expiration cannot lie
        // more than 10 s ahead of it.
        EXPECT_LE(expiration, unix_now() + 10);
    }
    // Absent optional params are left out, never sent as null.
    EXPECT_EQ(requests[4].at("params"), (json::object{{"limit", 2}}));
    // A method without params still sends an empty object, not null and not a missing key.
    EXPECT_EQ(requests[1].at("params"), json::object{});
}

// Each value makes a separate test with its own relay and wallet, so a failure names the mode it
// happened in.
INSTANTIATE_TEST_SUITE_P(Encryption, WalletClientModes, ::testing::Values("nip44", "nip04", "both"));

// The 2 s limit is short because two of the cases below have to wait it out in full.
TEST(WalletClient, EveryWalletFailureBecomesItsErrorText) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto relay = RelayProcess::start();
    auto wallet = WalletProcess::start({relay.url}, "nip44");
    Harness h;
    auto client = h.client(wallet.uri, 2s);
    ASSERT_TRUE(h.run(client->subscribe_notifications()));

    struct Case {
        const char* code;
        const char* name;
    };
    const Case codes[] = {
        {"RATE_LIMITED", "RateLimited"},        {"NOT_IMPLEMENTED", "NotImplemented"},
        {"INSUFFICIENT_BALANCE", "InsufficientBalance"}, {"PAYMENT_FAILED", "PaymentFailed"},
        {"NOT_FOUND", "NotFound"},              {"QUOTA_EXCEEDED", "QuotaExceeded"},
        {"RESTRICTED", "Restricted"},           {"UNAUTHORIZED", "Unauthorized"},
        {"INTERNAL", "Internal"},               {"UNSUPPORTED_ENCRYPTION", "UnsupportedEncryption"},
        {"OTHER", "Other"},
    };
    // Each pass scripts pay_invoice anew, so the call after it meets that code. The message
    // contains quotation marks to show that the text comes through unescaped, for example: it
    // "failed" [RateLimited].
    for (const auto& c : codes) {
        SCOPED_TRACE(c.code);
        wallet.script("pay_invoice", {{"error", {{"code", c.code}, {"message", "it \"failed\""}}}});
        auto r = h.run(client->pay_invoice({.invoice = "lnbc1"}));
        ASSERT_TRUE(r.has_error());
        EXPECT_EQ(r.error().code(), errc::wallet_error);
        EXPECT_EQ(r.error().text(), std::string("it \"failed\" [") + c.name + "]");
    }

    // An answer labelled with another method's name must not be read as a balance, even though it
    // came in reply to this request.
    wallet.script("get_balance", {{"wrong_result_type", "get_info"}});
    auto wrong = h.run(client->get_balance());
    ASSERT_TRUE(wrong.has_error());
    EXPECT_EQ(wrong.error().text(), "Unexpected result");

    wallet.script("get_balance", {{"raw", "not json"}});
    auto raw = h.run(client->get_balance());
    ASSERT_TRUE(raw.has_error());
    EXPECT_EQ(raw.error().code(), errc::bad_response);
    // rfind with position 0 tests for a prefix. The parser's own message follows "error=" and is
    // left open, as its wording belongs to the JSON library.
    EXPECT_EQ(raw.error().text().rfind("Can't deserialize response: response=not json, error=", 0), 0u)
        << raw.error().text();

    // No "error" key at all is a success.
    wallet.script("get_balance", {{"omit_error_key", true}, {"result", {{"balance", 7}}}});
    auto omitted = h.run(client->get_balance());
    ASSERT_TRUE(omitted) << omitted.error().text();
    EXPECT_EQ(omitted->balance, 7u);

    // An answer under the wrong key has to look exactly like no answer: it neither completes the
    // call nor fails it early, so both cases run into the timeout.
    for (const auto& behavior : {json::object{{"silent", true}}, json::object{{"wrong_key", true}}}) {
        SCOPED_TRACE(json::serialize(behavior));
        wallet.script("get_balance", behavior);
        auto start = std::chrono::steady_clock::now();
        auto silent = h.run(client->get_balance());
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(silent.has_error());
        EXPECT_EQ(silent.error(), wallet::Error::timeout());
        // The lower bound shows that the limit was really waited out, with 100 ms of slack; the
        // upper one that the call ended soon after it.
        EXPECT_GE(took, 1900ms);
        EXPECT_LT(took, 4s);
    }

    // The client is still sound after all that.
    wallet.reset();
    // The reset removed the last script, wrong_key, which would have made this call time out as
    // well.
    auto after = h.run(client->get_balance());
    ASSERT_TRUE(after) << after.error().text();
}

// A request longer than NIP-44 carries is refused before anything is published;
// the longest one that fits goes out. The limit is the encryption's: over NIP-04 the
// same length is sent.
TEST(WalletClient, RequestBeyondTheNip44LimitIsRefusedUnsent) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    // The make_invoice request whose text is `size` bytes long.
    auto invoice_of_size = [](std::size_t size) {
        // The description is present but empty, so its key and quotation marks are already counted
        // in the base length. Each 'd' then adds exactly one byte, as it needs no escaping: with a
        // base of 90, a size of 100 takes ten of them. `size` must not be below the base, or the
        // subtraction wraps round.
        wallet::MakeInvoiceRequest req{.amount = 1000, .description = std::string()};
        const auto base = wallet::nip47::encode_request(req).size();
        req.description = std::string(size - base, 'd');
        EXPECT_EQ(wallet::nip47::encode_request(req).size(), size);
        return req;
    };
    const std::size_t limit = wallet::nip44::max_plaintext;
    auto relay = RelayProcess::start();
    // Both modes share the relay, but each has its own wallet, client and request record, so the
    // second pass starts from an empty list.
    for (const std::string mode : {"nip44", "nip04"}) {
        SCOPED_TRACE(mode);
        auto wallet = WalletProcess::start({relay.url}, mode);
        // The script has no "once", so it answers both make_invoice calls in the NIP-04 pass.
        wallet.script("make_invoice", {{"result", {{"invoice", "lnbc"}}}});
        Harness h;
        auto client = h.client(wallet.uri, 10s);
        ASSERT_TRUE(h.run(client->subscribe_notifications()));

        auto fits = h.run(client->make_invoice(invoice_of_size(limit)));
        ASSERT_TRUE(fits) << fits.error().text();
        auto over = h.run(client->make_invoice(invoice_of_size(limit + 1)));
        std::vector<std::string> want = {"make_invoice"};
        if (mode == "nip44") {
            ASSERT_TRUE(over.has_error());
            // The error names the length that was tried and the limit, so it is compared whole.
            EXPECT_EQ(over.error(), wallet::Error::request_too_large(limit + 1, limit, "NIP-44"));
            // A second method shows that the check is not tied to make_invoice. Here the code
            // alone is compared, as the encoded length is not worked out.
            auto huge = h.run(client->pay_invoice({.invoice = std::string(1'000'000, 'l')}));
            ASSERT_TRUE(huge.has_error());
            EXPECT_EQ(huge.error().code(), errc::request_too_large);
        } else {
            EXPECT_TRUE(over) << over.error().text();
            want.push_back("make_invoice");
        }
        // The client is still sound, and a refused request never reached the wallet:
        // the one after it arrives next.
        auto after = h.run(client->get_balance());
        ASSERT_TRUE(after) << after.error().text();
        want.push_back("get_balance");

        // Over NIP-44 the list must be make_invoice, get_balance; over NIP-04 it is make_invoice
        // twice and then get_balance. A refused request that was sent after all would stand before
        // get_balance.
        auto requests = wallet.wait_requests(want.size());
        std::vector<std::string> methods;
        for (const auto& r : requests) methods.push_back(json::value_to<std::string>(r.at("method")));
        EXPECT_EQ(methods, want);
        // Building the longest request again gives the same text, so this compares the full
        // description and shows that nothing was cut off on the way.
        EXPECT_EQ(requests[0].at("params").at("description").as_string(), *invoice_of_size(limit).description);
    }
}

TEST(WalletClient, ZeroTimeLimitTimesOutAtOnce) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto relay = RelayProcess::start();
    auto wallet = WalletProcess::start({relay.url}, "nip44");
    Harness h;
    auto client = h.client(wallet.uri, 0s);
    // The zero limit applies to requests: subscribing still has to succeed with it.
    ASSERT_TRUE(h.run(client->subscribe_notifications()));
    auto start = std::chrono::steady_clock::now();
    auto r = h.run(client->get_balance());
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error(), wallet::Error::timeout());
    // The bound rules out that zero is taken to mean no limit or some default.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// All calls go through one client, on four io threads. The distinct amounts mark which call an
// answer belongs to.
TEST(WalletClient, ConcurrentCallersEachGetTheirOwnAnswer) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto relay = RelayProcess::start();
    auto wallet = WalletProcess::start({relay.url}, "nip44");
    Harness h(4);
    auto client = h.client(wallet.uri, 20s);
    ASSERT_TRUE(h.run(client->subscribe_notifications()));

    constexpr int n = 200;
    std::vector<std::future<wallet::Result<wallet::MakeInvoiceResult>>> made;
    for (int i = 0; i < n; ++i)
        made.push_back(h.spawn(client->make_invoice({.amount = 1000u + static_cast<std::uint64_t>(i)})));
    // The futures are read in the order of the calls, whatever order the answers came in, so
    // hashes[i] belongs to the invoice of 1000 + i.
    std::vector<std::string> hashes;
    for (auto& f : made) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().text();
        // value() throws if the wallet returned no hash, which ends the test before the lookups.
        hashes.push_back(r->payment_hash.value());
    }
    // Looking each hash up shows which amount it was made with: a mixed-up answer in
    // either round shows as a wrong amount.
    std::vector<std::future<wallet::Result<wallet::Transaction>>> found;
    for (int i = 0; i < n; ++i) found.push_back(h.spawn(client->lookup_invoice({.payment_hash = hashes[i]})));
    // If the answers to calls 3 and 4 were swapped in one round, index 3 would show 1004 instead
    // of 1003.
    for (int i = 0; i < n; ++i) {
        auto r = found[i].get();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->payment_hash, hashes[i]);
        EXPECT_EQ(r->amount, 1000u + static_cast<std::uint64_t>(i));
    }
}

TEST(WalletClient, CopiesOverTwoRelaysAreUsedOnceAndOneRelayCarriesOn) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto relay_a = RelayProcess::start();
    auto relay_b = RelayProcess::start();
    auto wallet = WalletProcess::start({relay_a.url, relay_b.url}, "nip44");
    Harness h;
    auto client = h.client(wallet.uri, 5s);
    ASSERT_TRUE(h.run(client->subscribe_notifications()));
    Inbox inbox;
    // The listener runs until the shutdown at the end, so it is spawned and not run; its future is
    // read there.
    auto listening = h.spawn(client->handle_notifications(inbox.handler()));

    // Two copies of each answer, each over both relays: four events, one result.
    wallet.script("get_balance", {{"twice", true}, {"result", {{"balance", 42}}}});
    // Repeating the call gives a late copy of an earlier answer the chance to disturb the next
    // one.
    for (int i = 0; i < 3; ++i) {
        auto r = h.run(client->get_balance());
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->balance, 42u);
    }
    // The request itself went over both relays but is one event.
    auto requests = wallet.wait_requests(3);
    EXPECT_EQ(requests.size(), 3u);

    // A notification reaches us over both relays and is handed over once.
    wallet.notify(payment("payment_received", std::string(64, 'a'), 1000));
    wallet.notify(payment("payment_received", std::string(64, 'b'), 2000));
    auto got = inbox.wait(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(payment_hash_of(got[0]), std::string(64, 'a'));
    EXPECT_EQ(payment_hash_of(got[1]), std::string(64, 'b'));
    // Asks for a third and gives it half a second. The copy that came over the other relay would
    // show up here if it were handed over too.
    EXPECT_EQ(inbox.wait(3, 500ms).size(), 2u);

    // With one relay gone, the other carries requests and notifications.
    relay_a.stop();
    wallet.reset();
    // The default balance instead of the scripted 42 shows that this is a new answer, carried by
    // the relay that is left.
    auto r = h.run(client->get_balance());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->balance, 1234000u);
    wallet.notify(payment("payment_sent", std::string(64, 'c'), 3000));
    // The total counts from the start: two from before and the one just sent.
    got = inbox.wait(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].type, wallet::NotificationType::payment_sent);

    client->shutdown();
    ASSERT_EQ(listening.wait_for(5s), std::future_status::ready);
    // Ending by shutdown is a success for the listener, not an error.
    EXPECT_TRUE(listening.get());
}

TEST(WalletClient, RelayRestartMidRun) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto relay = RelayProcess::start();
    auto wallet = WalletProcess::start({relay.url}, "nip44");
    Harness h;
    auto client = h.client(wallet.uri, 10s);
    ASSERT_TRUE(h.run(client->subscribe_notifications()));
    Inbox inbox;
    auto listening = h.spawn(client->handle_notifications(inbox.handler()));
    // One answered call first, so the restart hits a connection that was working.
    ASSERT_TRUE(h.run(client->get_balance()));

    relay.restart();
    // The relay has to carry both sides, so the wallet must be back on it before the client's
    // request can be answered.
    ASSERT_TRUE(wallet.wait_ready(10s));
    // Sent while the client may still be reconnecting: held until the relay is back.
    auto r = h.run(client->get_balance());
    ASSERT_TRUE(r) << r.error().text();

    // The notification subscription was placed again on the new relay.
    wallet.notify(payment("payment_received", std::string(64, 'd'), 1000));
    auto got = inbox.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(payment_hash_of(got[0]), std::string(64, 'd'));
}

TEST(WalletClient, ForgedAndBadNotificationsAreSkipped) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    // Made before the client, so that its whole life is captured at debug level.
    log::Capture capture("nwc=debug");
    auto relay = RelayProcess::start();
    // "both" publishes every notification as 23196 and 23197; only 23197 is ours.
    auto wallet = WalletProcess::start({relay.url}, "both");
    {
        // The harness lives in an inner block: its threads are joined before the captured lines
        // are read, so the counts below are final.
        Harness h;
        auto client = h.client(wallet.uri, 5s);
        ASSERT_TRUE(h.run(client->subscribe_notifications()));
        Inbox inbox;
        auto listening = h.spawn(client->handle_notifications(inbox.handler()));

        wallet.notify(payment("payment_received", std::string(64, '1'), 1000));
        auto forged = payment("payment_received", std::string(64, 'f'), 666);
        forged["wrong_key"] = true;
        wallet.notify(forged);
        // Signed by the wallet but meant for another client.
        wallet.publish({{"kind", 23197},
                        {"tags", json::array{json::array{"p", std::string(64, '9')}}},
                        {"content", "x"}});
        wallet.notify({{"raw", "this is not json"}, {"encryption", "nip44"}});
        // This one is valid JSON but lacks nearly all the fields of a payment, so it fails one
        // step later than the text above.
        wallet.notify({{"notification_type", "payment_received"}, {"notification", {{"amount", 1}}},
                       {"encryption", "nip44"}});
        wallet.notify(payment("payment_sent", std::string(64, '2'), 2000));
        wallet.notify({{"notification_type", "hold_invoice_accepted"},
                       {"notification",
                        {{"type", "incoming"}, {"invoice", "lnbc1hold"}, {"payment_hash", std::string(64, '3')},
                         {"amount", 5000}, {"created_at", 1700000000}, {"expires_at", 1700003600},
                         {"settle_deadline", 900000}}}});

        // Seven things were published and three are good ones for this client. They have to come
        // in publishing order, with the bad ones in between not ending the listener.
        auto got = inbox.wait(3);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(payment_hash_of(got[0]), std::string(64, '1'));
        EXPECT_EQ(got[1].type, wallet::NotificationType::payment_sent);
        EXPECT_EQ(got[2].type, wallet::NotificationType::hold_invoice_accepted);
        EXPECT_EQ(std::get<wallet::HoldInvoiceNotification>(got[2].body).settle_deadline, 900000u);
        EXPECT_EQ(inbox.wait(4, 500ms).size(), 3u);

        client->shutdown();
        ASSERT_EQ(listening.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(listening.get());
    }
    auto lines = capture.lines();
    auto count = [&](std::string_view text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    // Five are the three good ones and the two that cannot be parsed. The forged event and the one
    // for another client are dropped before this line is logged, and so are the copies of kind
    // 23196, which would otherwise raise the count.
    EXPECT_EQ(count("Processing wallet notification event"), 5);
    // The text that is not JSON and the payment without its fields; each also has its content
    // logged.
    EXPECT_EQ(count("Failed to parse notification: "), 2);
    EXPECT_EQ(count("Event content: "), 2);
    EXPECT_EQ(count("Successfully parsed notification: PaymentReceived"), 1);
    EXPECT_EQ(count("Successfully parsed notification: PaymentSent"), 1);
    EXPECT_EQ(count("Successfully parsed notification: HoldInvoiceAccepted"), 1);
    // Skips the 7 characters of "secret=" and takes the 64 hex digits after it. The client's key
    // must not turn up in the log even at debug level.
    const auto secret = wallet.uri.substr(wallet.uri.find("secret=") + 7, 64);
    EXPECT_EQ(count(secret), 0);
}

TEST(WalletClient, AuthenticatingRelay) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto relay = RelayProcess::start({.auth = true});
    auto wallet = WalletProcess::start({relay.url}, "nip44");
    Harness h;
    auto client = h.client(wallet.uri, 10s);
    ASSERT_TRUE(h.run(client->subscribe_notifications()));
    Inbox inbox;
    auto listening = h.spawn(client->handle_notifications(inbox.handler()));

    // Request and answer both have to pass a relay that demands authentication, so the client must
    // have authenticated before this can succeed.
    auto r = h.run(client->get_balance());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->balance, 1234000u);
    // The info event was readable after authenticating, so NIP-44 was chosen.
    EXPECT_EQ(json::value_to<std::string>(wallet.wait_requests(1)[0].at("encryption")), "nip44_v2");

    // The listening subscription needs the authenticated connection as well, which a notification
    // shows.
    wallet.notify(payment("payment_received", std::string(64, 'e'), 1000));
    ASSERT_EQ(inbox.wait(1).size(), 1u);
}

// Needs no relay or wallet process, so it is not skipped without them. The URI points at loopback
// port 1, where nothing is expected to listen.
TEST(WalletClient, UnreachableRelayFailsFastWithoutTheSecret) {
    Harness h;
    wallet::Bytes32 secret_bytes{};
    wallet::random_bytes(secret_bytes);
    const auto secret = wallet::to_hex(secret_bytes);
    // The URI needs a well-formed public key, not a real wallet, so one is derived from the same
    // random secret.
    const auto wallet_key = wallet::to_hex(wallet::public_key(wallet::SecretKey(secret_bytes)).bytes);
    auto client = h.client("nostr+walletconnect://" + wallet_key +
                               "?relay=ws%3A%2F%2F127.0.0.1%3A1&secret=" + secret,
                           30s);
    auto start = std::chrono::steady_clock::now();
    auto r = h.run(client->subscribe_notifications());
    // The client's limit is 30 s. A refused connection must be reported when it happens and not
    // after that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error().code(), errc::relay);
    // The relay is percent-encoded in the URI and must appear decoded in the message, so that a
    // reader sees which relay failed; the secret from the same URI must not appear.
    EXPECT_NE(r.error().text().find("ws://127.0.0.1:1"), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find(secret), std::string::npos);

    // A request meets the same failure rather than waiting.
    auto call = h.run(client->get_balance());
    ASSERT_TRUE(call.has_error());
    EXPECT_EQ(call.error().code(), errc::relay);
}

TEST(WalletClient, ShutdownEndsWaitingCallsAndTheListener) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto relay = RelayProcess::start();
    auto wallet = WalletProcess::start({relay.url}, "nip44");
    Harness h;
    auto client = h.client(wallet.uri, 30s);
    ASSERT_TRUE(h.run(client->subscribe_notifications()));
    Inbox inbox;
    auto listening = h.spawn(client->handle_notifications(inbox.handler()));

    // Without "once" the script holds for all twenty calls below.
    wallet.script("get_balance", {{"silent", true}});
    std::vector<std::future<wallet::Result<wallet::GetBalanceResult>>> calls;
    for (int i = 0; i < 20; ++i) calls.push_back(h.spawn(client->get_balance()));
    // Waits until the wallet has seen all twenty, so the shutdown meets calls that are waiting for
    // an answer and not ones still to be sent.
    wallet.wait_requests(20);

    auto start = std::chrono::steady_clock::now();
    // Called from a thread that is neither an io thread nor the test's, to show that shutdown is
    // not bound to one. The lambda holds its own reference to the client.
    std::thread([client] { client->shutdown(); }).join();
    for (auto& f : calls) {
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        auto r = f.get();
        ASSERT_TRUE(r.has_error());
        // The error must be the one for shutdown. A timeout here would mean that the calls had
        // been left to run out.
        EXPECT_EQ(r.error(), wallet::Error::premature_exit());
    }
    ASSERT_EQ(listening.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(listening.get());
    // Well below the 30 s limit, so the shutdown and not the time limit ended the calls.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // A client that was shut down stays so: a later call is refused at once and does not connect
    // again.
    auto later = h.run(client->get_balance());
    ASSERT_TRUE(later.has_error());
    EXPECT_EQ(later.error(), wallet::Error::premature_exit());
}

// The caller gives up on a call the wallet never answers (the race with a timer cancels
// it): the call ends at once with "premature exit", nothing of it stays waiting, and the
// next call is answered.
TEST(WalletClient, ACallerThatGivesUpEndsItsWaitAndTheNextCallWorks) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    using namespace net::experimental::awaitable_operators;
    auto relay = RelayProcess::start();
    auto wallet = WalletProcess::start({relay.url}, "nip44");
    Harness h;
    auto client = h.client(wallet.uri, 30s);
    ASSERT_TRUE(h.run(client->subscribe_notifications()));

    // "once" uses the silence up on the first call, so the later one gets a normal answer.
    wallet.script("get_balance", {{"silent", true}, {"once", true}});
    // The client is a parameter and not a capture: parameters are copied into the coroutine's
    // frame and live as long as it does, while captures live in the lambda object.
    auto give_up = [](std::shared_ptr<wallet::Wallet> c) -> net::awaitable<std::size_t> {
        net::steady_timer patience(co_await net::this_coro::executor, 300ms);
        // The operator cancels the loser and waits for it to finish before it resumes. A
        // get_balance that ignored cancellation would therefore hold this line for up to its 30 s
        // limit. The index is 0 for the balance and 1 for the timer.
        auto first = co_await (c->get_balance() || patience.async_wait(net::use_awaitable));
        co_return first.index();
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(h.run(give_up(client)), 1u);  // the timer won
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(wallet.wait_requests(1).size(), 1u);  // it was sent, and then given up
    // The cancelled call must have removed its own entry from the waiting requests; otherwise each
    // one given up would leave one behind.
    EXPECT_EQ(h.run(client->status()).requests_waiting, 0u);

    auto later = h.run(client->get_balance());
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_EQ(later->balance, 1234000u);
    EXPECT_EQ(h.run(client->status()).requests_waiting, 0u);
}

// The client counts each call into the metrics it was given, by method and outcome:
// ok, the wallet's code (OTHER for one the standard does not name), timeout, or other.
TEST(WalletClient, EachCallIsCountedByMethodAndOutcome) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto relay = RelayProcess::start();
    auto wallet = WalletProcess::start({relay.url}, "nip44");
    // Declared before the harness, so it outlives the clients, which hold a pointer to it.
    wallet::Metrics counts;
    Harness h;
    auto client = h.client(wallet.uri, 5s, &counts);
    // A second client with no time at all produces the timeout outcome. Both count into the same
    // object, so the totals below are sums over the two.
    auto hasty = h.client(wallet.uri, 0s, &counts);
    ASSERT_TRUE(h.run(client->subscribe_notifications()));
    ASSERT_TRUE(h.run(hasty->subscribe_notifications()));

    EXPECT_TRUE(h.run(client->get_balance()));
    wallet.script("pay_invoice", {{"error", {{"code", "PAYMENT_FAILED"}, {"message", "no route"}}}, {"once", true}});
    EXPECT_FALSE(h.run(client->pay_invoice({.invoice = "lnbc1"})));
    // A code outside the standard is counted as OTHER, so a wallet cannot add label values of its
    // own.
    wallet.script("pay_invoice", {{"error", {{"code", "BRAND_NEW"}, {"message", "?"}}}, {"once", true}});
    EXPECT_FALSE(h.run(client->pay_invoice({.invoice = "lnbc1"})));
    EXPECT_FALSE(h.run(hasty->get_info()));
    // An answer the client cannot use gives the lower-case "other", which is distinct from the
    // wallet's code OTHER.
    wallet.script("list_transactions", {{"wrong_result_type", "get_info"}, {"once", true}});
    EXPECT_FALSE(h.run(client->list_transactions({})));
    EXPECT_TRUE(h.run(client->make_invoice({.amount = 1000})));

    metrics::Registry registry;
    registry.add(counts);
    const auto text = metrics::render(registry, {.version = "t"});
    // Each expected line ends in a newline, so a count of 1 does not match 10. The two pay_invoice
    // calls have different outcomes but share one duration count of 2.
    for (const char* line : {
             "ostrand_wallet_requests_total{method=\"get_balance\",outcome=\"ok\"} 1\n",
             "ostrand_wallet_requests_total{method=\"pay_invoice\",outcome=\"PAYMENT_FAILED\"} 1\n",
             "ostrand_wallet_requests_total{method=\"pay_invoice\",outcome=\"OTHER\"} 1\n",
             "ostrand_wallet_requests_total{method=\"get_info\",outcome=\"timeout\"} 1\n",
             "ostrand_wallet_requests_total{method=\"list_transactions\",outcome=\"other\"} 1\n",
             "ostrand_wallet_requests_total{method=\"make_invoice\",outcome=\"ok\"} 1\n",
             "ostrand_wallet_request_duration_seconds_count{method=\"pay_invoice\"} 2\n",
             "ostrand_wallet_encryption_info{encryption=\"nip44_v2\"} 1\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

}  // namespace
}  // namespace ostrand::test
