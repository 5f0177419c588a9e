#pragma once
// Addresses as they may be shown: in a log line, a metric label, a reply. Every part
// of a URL past its origin may carry a credential (user info, a Slack-style secret
// path, ?token=, a fragment), so only the scheme, host and port are shown; a relay
// keeps its path as well, which tells several relays on one host apart.
//
// A URL that does not parse keeps what comes before the first '?' or '#', without
// anything up to an '@' in what would be its authority (and, for shown_url, without
// a path). Ports are shown as written: an explicit default port stays.

#include <string>
#include <string_view>

namespace ostrand {

// scheme://host[:port]
std::string shown_url(std::string_view url);

// scheme://host[:port]/path
std::string shown_relay_url(std::string_view url);

}  // namespace ostrand
