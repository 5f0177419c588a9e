#pragma once
// The doctor's driver: the steps of the exchange with each relay of the connection URI,
// every relay on its own connection (a relay pool of one) so that each is judged on its
// own, each step within its own time limit and timed. Records what happened; judges
// nothing (verdict.hpp does).
//
// Phase one, all relays at once: connect, and ask for the wallet's info event. Then the
// encryption is chosen from the newest info event, as the client chooses it. Phase two,
// all connected relays at once: the answer and notification subscriptions, and one
// get_info request sent to that relay alone. NIP-42 AUTH is answered throughout by the
// relay session, as the client answers it.

#include "doctor/findings.hpp"
#include "wallet/uri.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>

namespace ostrand::doctor {

// Runs on `strand` (the one every relay's pool and waiter use); `limit` bounds each step.
boost::asio::awaitable<Findings> examine(boost::asio::strand<boost::asio::any_io_executor> strand,
                                         const wallet::Uri& uri, std::chrono::seconds limit);

}  // namespace ostrand::doctor
