/*
 * Lets a test play the wallet without a network: it fills in the result fields and notifications,
 * runs the code under test, then reads back what was asked. The methods that answer a wallet call
 * follow one pattern: they add their name to calls, move any params into the list for that method,
 * and return the matching result field. No method changes a result field, so the answers keep no
 * link to earlier requests.
 */
#pragma once
// A wallet behind the client interface for tests: every call is recorded with the
// params it received and answers with the scripted result (or error) for its
// method. Completes at once, on the caller's executor. Not thread-safe: use it
// from one test thread.

#include "wallet/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace ostrand::test {

class FakeWallet : public wallet::Wallet {
public:
    // Scripted answers; assign a wallet::Error to make a call fail.
    wallet::Result<void> subscribe_result{};
    // The results from here to list_result start as successes holding a default-constructed value,
    // so a test assigns only those whose content matters to it.
    wallet::Result<wallet::GetInfoResult> info_result{wallet::GetInfoResult{}};
    wallet::Result<wallet::GetBalanceResult> balance_result{wallet::GetBalanceResult{}};
    wallet::Result<wallet::PayInvoiceResult> pay_result{wallet::PayInvoiceResult{}};
    wallet::Result<wallet::MakeInvoiceResult> make_invoice_result{wallet::MakeInvoiceResult{}};
    wallet::Result<wallet::Transaction> lookup_result{wallet::Transaction{}};
    wallet::Result<wallet::ListTransactionsResult> list_result{wallet::ListTransactionsResult{}};
    // Keysend and the hold invoice calls start out failing, as with a wallet that lacks these
    // methods; a test that needs one to succeed must assign its result first.
    wallet::Result<wallet::PayKeysendResult> keysend_result{wallet::Error::from_wallet("NOT_IMPLEMENTED", "pay_keysend")};
    wallet::Result<wallet::MakeHoldInvoiceResult> hold_invoice_result{
        wallet::Error::from_wallet("NOT_IMPLEMENTED", "make_hold_invoice")};
    wallet::Result<void> settle_result{wallet::Error::from_wallet("NOT_IMPLEMENTED", "settle_hold_invoice")};
    wallet::Result<void> cancel_result{wallet::Error::from_wallet("NOT_IMPLEMENTED", "cancel_hold_invoice")};
    // Handed one by one to handle_notifications(), which then returns success.
    std::vector<wallet::Notification> notifications;

    // What was asked, in order: NIP-47 method names, and each call's params.
    std::vector<std::string> calls;
    // One list for each method that takes params, so an index counts calls of that method and not
    // positions in calls: after get_balance and then pay_invoice, the payment is calls[1] but
    // pay_requests[0].
    std::vector<wallet::PayInvoiceRequest> pay_requests;
    std::vector<wallet::MakeInvoiceRequest> make_invoice_requests;
    std::vector<wallet::LookupInvoiceRequest> lookup_requests;
    std::vector<wallet::ListTransactionsRequest> list_requests;
    std::vector<wallet::PayKeysendRequest> keysend_requests;
    std::vector<wallet::MakeHoldInvoiceRequest> hold_invoice_requests;
    std::vector<wallet::SettleHoldInvoiceRequest> settle_requests;
    std::vector<wallet::CancelHoldInvoiceRequest> cancel_requests;
    // Set by shutdown() and checked by no method here, so later calls are still recorded and
    // answered.
    bool shut_down = false;

    // An Asio awaitable starts suspended, so nothing is recorded until it is awaited or spawned.
    // This holds for the other coroutines below too.
    boost::asio::awaitable<wallet::Result<void>> subscribe_notifications() override {
        calls.emplace_back("subscribe_notifications");
        co_return subscribe_result;
    }
    boost::asio::awaitable<wallet::Result<wallet::GetInfoResult>> get_info() override {
        calls.emplace_back("get_info");
        // Returns a copy of the field, so the same answer serves repeated calls until the test
        // assigns another.
        co_return info_result;
    }
    boost::asio::awaitable<wallet::Result<wallet::GetBalanceResult>> get_balance() override {
        calls.emplace_back("get_balance");
        co_return balance_result;
    }
    boost::asio::awaitable<wallet::Result<wallet::PayInvoiceResult>> pay_invoice(
        wallet::PayInvoiceRequest req) override {
        calls.emplace_back("pay_invoice");
        // Stored before the answer is given, so a payment scripted to fail still shows its params.
        pay_requests.push_back(std::move(req));
        co_return pay_result;
    }
    boost::asio::awaitable<wallet::Result<wallet::MakeInvoiceResult>> make_invoice(
        wallet::MakeInvoiceRequest req) override {
        calls.emplace_back("make_invoice");
        make_invoice_requests.push_back(std::move(req));
        co_return make_invoice_result;
    }
    boost::asio::awaitable<wallet::Result<wallet::Transaction>> lookup_invoice(
        wallet::LookupInvoiceRequest req) override {
        calls.emplace_back("lookup_invoice");
        lookup_requests.push_back(std::move(req));
        // The same transaction comes back whatever the request asks for; to tell lookups apart, a
        // test checks lookup_requests.
        co_return lookup_result;
    }
    boost::asio::awaitable<wallet::Result<wallet::ListTransactionsResult>> list_transactions(
        wallet::ListTransactionsRequest req) override {
        calls.emplace_back("list_transactions");
        list_requests.push_back(std::move(req));
        // The scripted list is returned whole; nothing in the request narrows it.
        co_return list_result;
    }
    boost::asio::awaitable<wallet::Result<wallet::PayKeysendResult>> pay_keysend(
        wallet::PayKeysendRequest req) override {
        calls.emplace_back("pay_keysend");
        keysend_requests.push_back(std::move(req));
        co_return keysend_result;
    }
    boost::asio::awaitable<wallet::Result<wallet::MakeHoldInvoiceResult>> make_hold_invoice(
        wallet::MakeHoldInvoiceRequest req) override {
        calls.emplace_back("make_hold_invoice");
        hold_invoice_requests.push_back(std::move(req));
        co_return hold_invoice_result;
    }
    boost::asio::awaitable<wallet::Result<void>> settle_hold_invoice(wallet::SettleHoldInvoiceRequest req) override {
        calls.emplace_back("settle_hold_invoice");
        settle_requests.push_back(std::move(req));
        // Settling alters no other answer: if a later lookup should show the new state, the test
        // must assign lookup_result itself.
        co_return settle_result;
    }
    boost::asio::awaitable<wallet::Result<void>> cancel_hold_invoice(wallet::CancelHoldInvoiceRequest req) override {
        calls.emplace_back("cancel_hold_invoice");
        cancel_requests.push_back(std::move(req));
        co_return cancel_result;
    }
    boost::asio::awaitable<wallet::Result<void>> handle_notifications(
        NotificationHandler handler) override {
        calls.emplace_back("handle_notifications");
        // The list is not emptied, so each call starts again from the first entry. The handler
        // runs inside this loop and must not add to or remove from notifications, which would
        // invalidate the iteration.
        for (const auto& n : notifications)
            if (handler(n) == wallet::Flow::stop) break;
        // Reached both after the last entry and after a stop; it does not wait for further
        // notifications.
        co_return wallet::Result<void>{};
    }
    // Leaves no entry in calls; tests look at shut_down instead.
    void shutdown() override { shut_down = true; }
};

}  // namespace ostrand::test
