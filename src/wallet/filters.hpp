#pragma once
// What the client's events and subscriptions say about who talks to whom: the filters
// of the answer, notification and info subscriptions, and the tags of a request. Pure;
// copies are cheap and may be used on any thread.

#include "wallet/event.hpp"
#include "wallet/keys.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::wallet {

class Filters {
public:
    Filters(const XOnlyPubkey& wallet, const XOnlyPubkey& client);

    // The wallet's answers to us. Reaches back (from `now`, unix seconds) far enough for
    // the answers to requests still in flight when a relay comes back: the request time
    // limit (at most an hour) and a margin for the wallet's clock.
    boost::json::object responses(std::uint64_t now, std::chrono::seconds timeout) const;
    // The wallet's notifications of `kind` to us, from `since` when given.
    boost::json::object notifications(std::uint32_t kind, std::optional<std::uint64_t> since) const;
    // The wallet's newest info event.
    boost::json::object info() const;
    // A request's tags: to the wallet, in `encryption`, void after `expiration` (unix seconds).
    std::vector<Tag> request_tags(std::string_view encryption, std::uint64_t expiration) const;

private:
    std::string wallet_hex_;
    std::string client_hex_;
};

}  // namespace ostrand::wallet
