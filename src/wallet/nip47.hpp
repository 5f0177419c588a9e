#pragma once
// NIP-47 message contents (the decrypted JSON): requests, responses, notifications
// and the info event. Pure functions; no I/O.

#include "wallet/client.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ostrand::wallet::nip47 {

inline constexpr std::uint32_t kind_info = 13194;
inline constexpr std::uint32_t kind_request = 23194;
inline constexpr std::uint32_t kind_response = 23195;
inline constexpr std::uint32_t kind_notification_nip04 = 23196;
inline constexpr std::uint32_t kind_notification = 23197;

// {"method":"pay_invoice","params":{...}}; optional values that are absent are
// left out of params, never written as null.
std::string encode_request(const PayInvoiceRequest& req);
std::string encode_request(const MakeInvoiceRequest& req);
std::string encode_request(const LookupInvoiceRequest& req);
std::string encode_request(const ListTransactionsRequest& req);
std::string encode_request(const PayKeysendRequest& req);
std::string encode_request(const MakeHoldInvoiceRequest& req);
std::string encode_request(const SettleHoldInvoiceRequest& req);
std::string encode_request(const CancelHoldInvoiceRequest& req);
std::string encode_get_info();
std::string encode_get_balance();
std::string encode_get_budget();

// A response content for the method `expected` ("get_info", ...). In this order:
// undecodable JSON or shape -> Error::bad_response(content, reason); a non-null
// "error" object -> Error::from_wallet(code, message); a "result_type" naming no
// method this client knows -> Error::unsupported_method(name); another known method
// -> Error::unexpected_result(); a result that does not decode -> bad_response.
// Missing "error" or "result" keys are accepted as null. The reason of a
// bad_response names the field ("missing field `balance`", "invalid type for
// field `amount`"). None of these functions throws, whatever the content.
Result<GetInfoResult> decode_get_info(std::string_view content);
Result<GetBalanceResult> decode_get_balance(std::string_view content);
Result<GetBudgetResult> decode_get_budget(std::string_view content);
Result<PayInvoiceResult> decode_pay_invoice(std::string_view content);
Result<MakeInvoiceResult> decode_make_invoice(std::string_view content);
Result<Transaction> decode_lookup_invoice(std::string_view content);
Result<ListTransactionsResult> decode_list_transactions(std::string_view content);
Result<PayKeysendResult> decode_pay_keysend(std::string_view content);
Result<MakeHoldInvoiceResult> decode_make_hold_invoice(std::string_view content);
// settle_hold_invoice and cancel_hold_invoice answer an object whose members are not read.
Result<void> decode_settle_hold_invoice(std::string_view content);
Result<void> decode_cancel_hold_invoice(std::string_view content);

// {"notification_type":"payment_received","notification":{...}}. A failure is
// errc::bad_response whose text is the reason alone ("unknown notification type:
// x", "missing field `preimage`", "invalid JSON: ..."), without the content, which
// the caller logs on its own at a lower level.
Result<Notification> decode_notification(std::string_view content);

// What a kind 13194 event says.
struct Info {
    std::vector<std::string> methods;        // content, split on blanks
    std::vector<std::string> encryptions;    // "encryption" tag, split on blanks; empty when no tag
    std::vector<std::string> notifications;  // "notifications" tag
    bool supports_nip44() const;             // "nip44_v2" listed
};
Info decode_info(std::string_view content, const std::vector<std::vector<std::string>>& tags);

}  // namespace ostrand::wallet::nip47
