// Everything a relay or a wallet can send, after the transport: relay messages
// (EVENT, OK, EOSE, NOTICE, CLOSED, AUTH, anything else), events (from_json,
// verify), and the decrypted NIP-47 contents (every decode_*, decode_notification,
// decode_info), up to the reply and notification texts the service builds from them.
//
// The whole input is used as a relay message, as a bare event JSON, and as a
// NIP-47 content for each decoder.
//
// Checked beyond "no crash, no sanitizer report, no exception":
// - an EVENT's event written back with to_json reads back as the same event, and
//   an event that verifies has the id compute_id gives;
// - a decoder's success turned into its REST reply record, and a notification
//   into its payload, give JSON that Boost.JSON reads (the payload on one line);
// - a decoder's failure, as the REST error reply, is JSON that Boost.JSON reads
//   when the content was UTF-8 (see fuzz/README.md for non-UTF-8 contents).

#include "fuzz_util.hpp"

#include "notifications/payload.hpp"
#include "routes/records.hpp"
#include "wallet/event.hpp"
#include "wallet/nip47.hpp"
#include "wallet/relay_message.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace ostrand;
using ostrand::fuzz::check;
namespace json = boost::json;

bool is_json(std::string_view text) {
    boost::system::error_code ec;
    json::parse(text, ec);
    return !ec;
}

void check_reply_json(const std::string& text, const char* what) {
    check(is_json(text), what, text);
}

void check_event(const wallet::Event& e) {
    const auto again = wallet::from_json(json::parse(wallet::to_json(e)));
    check(again.has_value(), "to_json of an event does not read back");
    check(again->id == e.id && again->pubkey == e.pubkey && again->created_at == e.created_at &&
              again->kind == e.kind && again->tags == e.tags && again->content == e.content &&
              again->sig == e.sig,
          "event changed in a to_json round trip");
    if (wallet::verify(e))
        check(wallet::compute_id(e.pubkey, e.created_at, e.kind, e.tags, e.content) == e.id,
              "verified event with a wrong id");
    (void)e.tag_value("p");
    if (e.kind == wallet::nip47::kind_info) (void)wallet::nip47::decode_info(e.content, e.tags);
}

template <class T, class OnValue>
void decode(wallet::Result<T> (*fn)(std::string_view), std::string_view content, bool utf8,
            OnValue on_value) {
    const auto r = fn(content);
    if (r) {
        on_value(*r);
        return;
    }
    check(r.error().code() != wallet::errc{}, "failure without a code");
    if (utf8) check_reply_json(routes::to_json(routes::ErrorResponse{r.error().text()}),
                               "error reply is not JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool utf8 = fuzz::valid_utf8(input);

    // As a relay message.
    const auto parsed = wallet::relay::parse(input);
    if (const auto* m = std::get_if<wallet::relay::Message>(&parsed)) {
        if (const auto* ev = std::get_if<wallet::relay::EventMessage>(m)) check_event(ev->event);
        if (const auto* ok = std::get_if<wallet::relay::OkMessage>(m))
            (void)wallet::relay::is_auth_required(ok->message);
        if (const auto* closed = std::get_if<wallet::relay::ClosedMessage>(m))
            (void)wallet::relay::is_auth_required(closed->message);
    } else {
        check(!std::get<wallet::relay::Dropped>(parsed).reason.empty(), "dropped without a reason");
    }

    // As a bare event.
    {
        boost::system::error_code ec;
        json::parse_options opts;
        opts.max_depth = 64;
        const auto v = json::parse(input, ec, {}, opts);
        if (!ec)
            if (const auto e = wallet::from_json(v)) check_event(*e);
    }

    // As a decrypted NIP-47 content.
    namespace nip47 = wallet::nip47;
    decode(&nip47::decode_get_info, input, utf8, [](const wallet::GetInfoResult& r) {
        check_reply_json(routes::to_json(routes::InfoResponse{r.alias, r.color, r.pubkey, r.network,
                                                              r.block_height, r.block_hash,
                                                              r.methods, r.notifications}),
                         "info reply is not JSON");
    });
    decode(&nip47::decode_get_balance, input, utf8, [](const wallet::GetBalanceResult& r) {
        check_reply_json(routes::to_json(routes::BalanceResponse::from_msats(r.balance)),
                         "balance reply is not JSON");
    });
    decode(&nip47::decode_pay_invoice, input, utf8, [](const wallet::PayInvoiceResult& r) {
        check_reply_json(routes::to_json(routes::PayResponse{r.preimage, r.fees_paid}),
                         "pay reply is not JSON");
    });
    decode(&nip47::decode_make_invoice, input, utf8, [](const wallet::MakeInvoiceResult& r) {
        check_reply_json(routes::to_json(routes::InvoiceResponse{r.invoice, r.payment_hash,
                                                                 r.expires_at}),
                         "invoice reply is not JSON");
    });
    decode(&nip47::decode_lookup_invoice, input, utf8, [](const wallet::Transaction& r) {
        check_reply_json(routes::to_json(routes::TransactionResponse::from_wallet(r)),
                         "lookup reply is not JSON");
    });
    decode(&nip47::decode_list_transactions, input, utf8,
           [](const wallet::ListTransactionsResult& r) {
               routes::TransactionListResponse list;
               for (const auto& tx : r.transactions)
                   list.transactions.push_back(routes::TransactionResponse::from_wallet(tx));
               check_reply_json(routes::to_json(list), "transactions reply is not JSON");
           });
    decode(&nip47::decode_notification, input, utf8, [](const wallet::Notification& n) {
        const auto text = notifications::to_json(
            notifications::NotificationPayload::from_wallet_notification(n));
        check_reply_json(text, "notification payload is not JSON");
        check(text.find_first_of("\r\n") == std::string::npos, "notification payload spans lines",
              text);
    });
    return 0;
}
