#pragma once
// Real Nostr peers for integration tests: the Node relay and wallet service in tests/peers,
// run as child processes on 127.0.0.1 with ephemeral ports.
//
//   OSTRAND_SKIP_WITHOUT_PEERS();                       // GTEST_SKIP when npm ci was not run
//   auto relay = test::RelayProcess::start();            // or start({.auth = true})
//   auto wallet = test::WalletProcess::start({relay.url}, "nip44");
//   wallet.script("pay_invoice", {{"error", {{"code", "PAYMENT_FAILED"}, {"message", "no route"}}}});
//   ... point the client under test at wallet.uri ...
//   auto reqs = wallet.wait_requests(1);                 // what the wallet received, decrypted
//   relay.restart();                                     // same port, fresh (empty) relay
//   wallet.wait_ready();                                 // wallet back on every relay
//
// Each process is ended by its own PID (SIGTERM, then SIGKILL) and reaped when the object is
// stopped or destroyed; children also get SIGTERM if the test binary dies. Failures throw
// PeerError, which GoogleTest reports with its message. One thread per object.

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ostrand::test {

struct PeerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The full path of `name` on PATH, or "" when it is not there. Names with a slash are taken
// as they are.
std::string find_on_path(const std::string& name);

// True when node is on PATH and tests/peers/node_modules is installed.
bool peers_available();
// Why peers_available() is false, for the skip message.
std::string peers_missing_reason();

#define OSTRAND_SKIP_WITHOUT_PEERS()                                                       \
    do {                                                                                   \
        if (!::ostrand::test::peers_available())                                           \
            GTEST_SKIP() << ::ostrand::test::peers_missing_reason();                        \
    } while (0)

// A child process whose first stdout line says it is ready. Its stdout stays open (unread)
// until it ends, so a later write there never fails with a broken pipe.
class ChildProcess {
public:
    ChildProcess() = default;
    // Runs argv[0] (searched on PATH) and waits up to `timeout` for the first stdout line;
    // throws PeerError (after ending the child) if it exits or stays silent. The child gets
    // SIGTERM when the calling thread ends, so spawn from a thread that outlives it (the
    // test's own thread).
    static ChildProcess spawn(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    const std::string& first_line() const { return first_line_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // SIGTERM, up to `grace` to exit, then SIGKILL; reaps the child. No-op when not running.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::string first_line_;
};

struct RelayOptions {
    bool auth = false;       // require NIP-42 authentication for EVENT and REQ
    std::uint16_t port = 0;  // 0: ephemeral
    bool control = false;    // serve the control API (push_text, push_event, drop, status)
    // > 0: keep ephemeral events this long and send them to new subscriptions before
    // EOSE, as many public relays do.
    unsigned keep_ephemeral_ms = 0;
    bool drop_on_connect = false;  // end every connection right after its handshake
};

// What the relay saw of its connections (RelayProcess::status).
struct RelayStatus {
    std::vector<std::vector<std::string>> clients;  // open ones: their subscription ids
    std::vector<std::uint64_t> accepted;             // ms after the relay's start, per connection
    struct Close {
        unsigned code = 0;  // 1006: ended without a close frame
        std::vector<std::string> subscriptions;
    };
    std::vector<Close> closes;  // ended connections, in order
};

// What RelayProcess::push sent: the connections reached and the frames written to them.
struct Pushed {
    std::size_t clients = 0;
    std::size_t frames = 0;
};

// tests/peers/relay.mjs: a NIP-01 relay with an in-memory store (replaceable events kept,
// ephemeral ones only delivered live).
//
//   auto relay = test::RelayProcess::start({.control = true});
//   relay.push_text("[\"WHAT\"]", 100);                 // a raw frame, 100 times, to every client
//   relay.push_event(forged, {.rehash = true});          // unchecked, to matching subscriptions
class RelayProcess {
public:
    static RelayProcess start(RelayOptions options = {});
    static RelayProcess start(bool auth, std::uint16_t port = 0) { return start(RelayOptions{auth, port}); }

    std::string url;         // "ws://127.0.0.1:PORT"
    std::uint16_t port = 0;
    bool auth = false;
    std::string control;     // "http://127.0.0.1:PORT" when started with control, else ""
    std::uint16_t control_port = 0;

    bool running() const { return process_.running(); }
    pid_t pid() const { return process_.pid(); }
    // Ends the relay; its clients see the connection drop. The port stays reserved for
    // restart() only by convention: nothing else on loopback should take it meanwhile.
    void stop();
    // stop() if running, then a new relay on the same port (stored events are gone). The
    // control API, if any, comes back on a new port.
    void restart();

    // Control API only (throws PeerError without it). Nothing pushed is checked by the relay.
    // `text` as it is, `count` times, to every open connection.
    Pushed push_text(std::string_view text, std::size_t count = 1);
    struct EventPush {
        std::size_t count = 1;
        bool match = true;    // only subscriptions whose filters match; false: every one
        bool rehash = false;  // set the id to the hash of the other fields first
    };
    // ["EVENT", <subscription id>, event] per subscription, `count` times.
    Pushed push_event(const boost::json::object& event, EventPush how);
    Pushed push_event(const boost::json::object& event) { return push_event(event, EventPush{}); }
    // Cuts every connection holding `subscription` without a close frame and refuses new
    // connections for `refuse`; connections without it (the wallet's) stay. Returns how
    // many were cut.
    std::size_t drop(std::string_view subscription, std::chrono::milliseconds refuse);
    RelayStatus status();
    // Refuses the NIP-42 AUTH events of these keys (hex) from now on: OK false, "restricted:".
    void refuse_auth(const std::vector<std::string>& pubkeys);

private:
    Pushed push(const boost::json::object& body);
    ChildProcess process_;
    bool control_enabled_ = false;
    RelayOptions options_;
};

struct WalletOptions {
    std::string encryption = "nip44";  // as WalletProcess::start's
    bool info = true;                  // false: no info event on connect (a revoked connection)
};

// tests/peers/wallet.mjs: a NIP-47 wallet service on the given relays with a small seeded
// ledger (balance 1234000 msats, four transactions), answering the six methods in the
// encryption each request used, scriptable through its control API.
class WalletProcess {
public:
    // encryption: "nip44" (info says nip44_v2; publishes 23197), "nip04" (no encryption tag,
    // as legacy wallets; publishes 23196) or "both" (says "nip44_v2 nip04"; publishes both).
    // Returns once every relay has the wallet's subscription and info event, or after 5 s.
    static WalletProcess start(std::vector<std::string> relays, std::string encryption = "nip44");
    static WalletProcess start(std::vector<std::string> relays, const WalletOptions& options);

    std::string uri;            // nostr+walletconnect://<wallet_pubkey>?relay=...&secret=...
    std::string wallet_pubkey;  // hex, x-only
    std::string client_pubkey;  // hex, x-only; the pubkey of the URI's secret
    std::string control;        // "http://127.0.0.1:PORT"
    std::uint16_t control_port = 0;

    // Decrypted requests so far, in arrival order, each
    // {"method","params","encryption":"nip44_v2"|"nip04","tags":[...],"id"} plus "ignored"
    // (a reason) for requests that were expired or could not be decrypted.
    boost::json::array requests();
    // Polls requests() until at least `count` are there; throws PeerError on timeout.
    boost::json::array wait_requests(std::size_t count,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    void clear_requests();

    // How to answer `method` from now on (until reset() or the next script for it):
    //   {"result":{...}}  {"error":{"code","message"}}  {"silent":true}
    //   {"wrong_result_type":"get_balance"}  {"raw":"text"} (encrypted as it is)
    //   {"twice":true}  {"wrong_key":true}  {"delay_ms":N}  {"omit_error_key":true}
    //   {"once":true} (only the next request). Keys combine.
    void script(std::string_view method, boost::json::object behavior);
    void reset();  // forget all scripts

    // Publishes a notification to the client; returns the (first) event id. Body keys:
    // "notification_type", "notification", "encryption": "nip44"|"nip04"|"default",
    // "raw" (text encrypted in place of the JSON), "wrong_key".
    std::string notify(boost::json::object body);
    // Books `count` incoming payments of `amount_msats` in the wallet's ledger, as if paid
    // now (or `ago` before now); with `notify` each is announced as payment_received too.
    // Returns their transactions, as lookup_invoice shows them.
    boost::json::array receive(std::uint64_t amount_msats, std::size_t count = 1, bool notify = false,
                               std::chrono::seconds ago = {});
    // Books the payment of the pending invoice of `payment_hash` (made by make_invoice); with
    // `notify` it is announced as payment_received. Returns the transaction.
    boost::json::object settle(std::string_view payment_hash, bool notify = true);
    // Publishes a new info event that names notifications, or none (a wallet that
    // sends no notifications).
    void advertise_notifications(bool offered);
    // Books `count` outgoing payments of `amount_msats`, made by another client of the
    // wallet; with `notify` each is announced as payment_sent too.
    boost::json::array send(std::uint64_t amount_msats, std::size_t count = 1, bool notify = false);
    // Publishes an arbitrary event template ({"kind", "tags", "content", "created_at"}),
    // signed by the wallet key (or a throwaway key). `encrypt` = "nip44"|"nip04" encrypts the
    // content to the client first. Returns {"id","accepted","event"}.
    boost::json::object publish(boost::json::object event, bool wrong_key = false, std::string_view encrypt = {});
    // A payer pays the pending hold invoice of `payment_hash`: it becomes accepted, and with
    // `notify` the wallet announces hold_invoice_accepted. Returns the notification body;
    // throws PeerError when no such hold invoice is pending.
    boost::json::object pay_hold_invoice(std::string_view payment_hash, bool notify = true);

    // {"wallet_pubkey","client_pubkey","encryption","relays":[{"url","ready"}]}
    boost::json::object status();
    // Waits until the wallet has its subscription on every relay (after a relay restart it
    // reconnects within a few hundred ms); false on timeout.
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    bool running() const { return process_.running(); }
    pid_t pid() const { return process_.pid(); }
    void stop();

private:
    boost::json::value call(std::string_view method, std::string_view path, std::string_view body = {});
    ChildProcess process_;
};

}  // namespace ostrand::test
