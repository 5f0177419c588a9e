/*
 * Builds subscription filters and request tags from two public keys, which the constructor turns
 * into hex once. The filters all pin `authors` to the wallet key; those for answers and
 * notifications also ask for a `p` tag holding the client key. The const methods share only those
 * two strings, so their order does not matter.
 */
#include "wallet/filters.hpp"

#include "wallet/client_core.hpp"
#include "wallet/nip47.hpp"

#include <boost/json/array.hpp>

#include <algorithm>

namespace ostrand::wallet {

namespace json = boost::json;
using namespace std::chrono_literals;

Filters::Filters(const XOnlyPubkey& wallet, const XOnlyPubkey& client)
    : wallet_hex_(to_hex(wallet.bytes)), client_hex_(to_hex(client.bytes)) {}

json::object Filters::responses(std::uint64_t now, std::chrono::seconds timeout) const {
    // The cap applies before the margin: a 2 h timeout reaches back 3600 s plus the skew, a 90 s
    // one 90 s plus the skew.
    auto back = static_cast<std::uint64_t>(std::min<std::chrono::seconds>(timeout, 1h).count()) +
                ClientCore::clock_skew_secs;
    // `since` is unsigned, so a `now` smaller than `back` would wrap to a huge time; it becomes 0
    // instead.
    return json::object{{"kinds", json::array{nip47::kind_response}},
                        {"authors", json::array{json::string(wallet_hex_)}},
                        {"#p", json::array{json::string(client_hex_)}},
                        {"since", now > back ? now - back : 0}};
}

json::object Filters::notifications(std::uint32_t kind, std::optional<std::uint64_t> since) const {
    json::object filter{{"kinds", json::array{kind}},
                        {"authors", json::array{json::string(wallet_hex_)}},
                        {"#p", json::array{json::string(client_hex_)}}};
    if (since) filter["since"] = *since;
    return filter;
}

json::object Filters::info() const {
    return json::object{{"kinds", json::array{nip47::kind_info}},
                        {"authors", json::array{json::string(wallet_hex_)}},
                        {"limit", 1}};
}

std::vector<Tag> Filters::request_tags(std::string_view encryption, std::uint64_t expiration) const {
    return {{"p", wallet_hex_}, {"encryption", std::string(encryption)}, {"expiration", std::to_string(expiration)}};
}

}  // namespace ostrand::wallet
