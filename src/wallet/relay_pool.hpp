#pragma once
// The WebSocket connections to the relays of the connection URI: one per relay,
// shared by requests and notifications. Each connection reconnects on its own with
// back-off, places the standing subscriptions again after every connect, and answers
// NIP-42 AUTH challenges, re-sending what the relay refused with "auth-required:".
// Those protocol decisions are relay::Session's (relay_session.hpp); this is the I/O
// around one session per relay: sockets, TLS, WebSocket, reconnects and timers.
//
// Everything here runs on the owner's strand: every member is "on strand only",
// and the listener is called on it.

#include "common/async_event.hpp"
#include "wallet/event.hpp"
#include "wallet/keys.hpp"
#include "wallet/relay_message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::wallet {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

class RelayPool {
public:
    struct Listener {
        // Every message a relay sent that parsed; `raw` is its text.
        std::function<void(std::size_t relay, std::string_view raw, const relay::Message&)>
            on_message;
        // A message that did not parse, with the reason.
        std::function<void(std::size_t relay, std::string_view raw, std::string_view reason)>
            on_dropped;
        // Relay `relay` connected or lost its connection.
        std::function<void(std::size_t relay, bool connected)> on_state;
        // Relay `relay` had its NIP-42 AUTH challenge answered.
        std::function<void(std::size_t relay)> on_auth_answered;
    };

    // `auth_key` signs NIP-42 AUTH events. No traffic until start().
    RelayPool(Strand strand, std::vector<std::string> urls, SecretKey auth_key, Listener listener);
    RelayPool(const RelayPool&) = delete;
    RelayPool& operator=(const RelayPool&) = delete;
    // Any thread: stops the connections (on the strand, later).
    ~RelayPool();

    void start();
    // Closes every connection and stops reconnecting; final. The listener is not
    // called after this.
    void stop();
    // The orderly stop: like stop(), but each connected relay first gets a close frame
    // (normal closure) and a moment to answer it. Returns when all are closed.
    boost::asio::awaitable<void> close();

    std::size_t size() const;
    const std::string& url(std::size_t relay) const;
    bool connected(std::size_t relay) const;
    // Relay `relay` failed to connect, or lost its connection, at least once since start().
    bool failed(std::size_t relay) const;
    std::size_t connected_count() const;
    // No relay is connected and every relay failed at least once since start().
    bool all_failed() const;
    // "ws://a (Connection refused), ws://b (connecting)": each relay's last failure.
    std::string failure_summary() const;
    // Why relay `relay` last failed to connect ("Connection refused"); empty before a failure.
    const std::string& last_error(std::size_t relay) const;

    // Notified whenever a relay connects, disconnects or fails to connect.
    common::AsyncEvent& changes();

    // A subscription kept on every relay: sent now to the connected ones and again
    // after each connect. `filter` is asked anew each time (a fresh "since").
    void subscribe(std::string subscription_id, std::function<boost::json::object()> filter);
    // The same, with the filter asked per relay (`relay` is its index).
    void subscribe(std::string subscription_id,
                   std::function<boost::json::object(std::size_t relay)> filter);
    // Makes `subscription_id` standing on every relay, as subscribe() does, without
    // sending it again where it is open already (a request_once that is to stay).
    void keep(std::string subscription_id, std::function<boost::json::object()> filter);
    // A one-off REQ on the relays connected now; returns their indices.
    std::vector<std::size_t> request_once(const std::string& subscription_id,
                                          const boost::json::object& filter);
    // The same on relay `relay` alone; false when it is not connected.
    bool request_once(std::size_t relay, const std::string& subscription_id,
                      const boost::json::object& filter);
    // CLOSE on every connected relay; a standing subscription is forgotten.
    void close_subscription(const std::string& subscription_id);

    // Sends the event to every connected relay. A relay that is down gets it when it
    // connects, unless retire() came first.
    void publish(const Event& event);
    // The event's request is over: stop re-sending or holding it.
    void retire(const EventId& id);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;  // shared with the connection coroutines
};

}  // namespace ostrand::wallet
