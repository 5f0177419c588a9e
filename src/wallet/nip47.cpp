/*
 * Translates between typed wallet requests and results and the JSON text exchanged with a wallet.
 * Requests are written by encode(), which wraps each method's parameters in a common envelope.
 * Responses go through decode_response(), which judges the envelope first and then hands the
 * result object to a method-specific reader; notifications have their own envelope but use the
 * same Reader. Reader remembers the first failure and keeps returning defaults, so decoded values
 * count only after failed() has been checked. Encryption is not done here: the decoders take
 * content that is already plain text.
 */
#include "wallet/nip47.hpp"

#include "common/json_writer.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>

namespace ostrand::wallet::nip47 {
namespace {

// ---------------------------------------------------------------- requests

template <class FillParams>
std::string encode(std::string_view method, FillParams fill_params) {
    // Both writers append to this one string, so the inner object has to be closed before the
    // outer one. A callback that writes nothing still leaves an empty params object, as for
    // get_info.
    std::string out;
    json::ObjectWriter top(out);
    top.string("method", method);
    top.key("params");
    {
        json::ObjectWriter params(out);
        fill_params(params);
        params.close();
    }
    top.close();
    return out;
}

// ---------------------------------------------------------------- decoding

// Every method NIP-47 defines. A result_type outside this list is a method the
// client cannot handle at all; one inside it but not the one asked for is an
// answer to some other request.
constexpr std::array<std::string_view, 13> known_methods = {
    "pay_invoice",    "multi_pay_invoice", "pay_keysend",       "multi_pay_keysend",
    "make_invoice",   "lookup_invoice",    "list_transactions", "get_balance",
    "get_info",       "make_hold_invoice", "cancel_hold_invoice", "settle_hold_invoice",
    "get_budget",
};

bool is_known_method(std::string_view name) {
    return std::find(known_methods.begin(), known_methods.end(), name) != known_methods.end();
}

// Builds reasons such as "missing field `amount`", which end up in the error given to the caller.
std::string quoted_field(std::string_view what, std::string_view key) {
    std::string s(what);
    s += " `";
    s.append(key);
    s += '`';
    return s;
}
std::string missing(std::string_view key) { return quoted_field("missing field", key); }
std::string bad_type(std::string_view key) { return quoted_field("invalid type for field", key); }
std::string bad_value(std::string_view key) { return quoted_field("invalid value for field", key); }

// Words must match exactly, including case. An unknown word gives nullopt, which
// Reader::opt_type() turns into a failure instead of treating the field as absent.
std::optional<TransactionType> parse_type(std::string_view s) {
    if (s == "incoming") return TransactionType::incoming;
    if (s == "outgoing") return TransactionType::outgoing;
    return std::nullopt;
}

std::optional<TransactionState> parse_state(std::string_view s) {
    if (s == "pending") return TransactionState::pending;
    if (s == "settled") return TransactionState::settled;
    if (s == "expired") return TransactionState::expired;
    if (s == "failed") return TransactionState::failed;
    if (s == "accepted") return TransactionState::accepted;
    return std::nullopt;
}

// Reads typed fields out of one JSON object. The first failure is kept as the
// reason and later reads return defaults, so a decoder reads all its fields and
// checks failed() once at the end. A JSON null counts as a missing key.
class Reader {
public:
    explicit Reader(const boost::json::object& obj) : obj_(obj) {}

    bool failed() const { return !reason_.empty(); }
    const std::string& reason() const { return reason_; }
    // Only the first reason is kept, since later failures are often consequences of it. An empty
    // reason would go unnoticed, because failed() tests for a non-empty string.
    void fail(std::string reason) {
        if (reason_.empty()) reason_ = std::move(reason);
    }

    // The pointer leads into the parsed document and is valid only as long as that document is.
    const boost::json::value* find(std::string_view key) const {
        const auto* v = obj_.if_contains(key);
        return v && !v->is_null() ? v : nullptr;
    }

    std::optional<std::string> opt_string(std::string_view key) {
        const auto* v = find(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) {
            fail(bad_type(key));
            return std::nullopt;
        }
        return std::string(v->get_string());
    }
    std::string string(std::string_view key) {
        // Once the missing key is recorded, opt_string() finds nothing either and the default is
        // returned. A value of the wrong type is reported by opt_string() itself. An empty string
        // in the JSON counts as present.
        if (!find(key)) fail(missing(key));
        return opt_string(key).value_or(std::string());
    }

    // A non-negative integer written without fraction or exponent. Boost.JSON
    // keeps such numbers exact as int64 or uint64; anything beyond 2^64-1, or
    // with a fraction or exponent, arrives as a double and is refused.
    std::optional<std::uint64_t> opt_u64(std::string_view key) {
        const auto* v = find(key);
        if (!v) return std::nullopt;
        if (v->is_uint64()) return v->get_uint64();
        // This is the usual case: the parser picks int64 whenever the number fits, so 21000
        // arrives here, while uint64 is used only from 2^63 upwards.
        if (v->is_int64()) {
            if (v->get_int64() < 0) {
                fail(bad_value(key));
                return std::nullopt;
            }
            return static_cast<std::uint64_t>(v->get_int64());
        }
        fail(bad_type(key));
        return std::nullopt;
    }
    std::uint64_t u64(std::string_view key) {
        if (!find(key)) fail(missing(key));
        return opt_u64(key).value_or(0);
    }

    std::optional<std::uint32_t> opt_u32(std::string_view key) {
        auto v = opt_u64(key);
        if (!v) return std::nullopt;
        // Refused instead of truncated: 4294967296 would otherwise become 0.
        if (*v > std::numeric_limits<std::uint32_t>::max()) {
            fail(bad_value(key));
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(*v);
    }
    std::uint32_t u32(std::string_view key) {
        if (!find(key)) fail(missing(key));
        return opt_u32(key).value_or(0);
    }

    std::optional<TransactionType> opt_type(std::string_view key) {
        // Three outcomes: an absent or null key gives nullopt without a failure, a known word
        // gives its value, and anything else gives nullopt with a failure recorded.
        auto word = opt_string(key);
        if (!word) return std::nullopt;
        auto t = parse_type(*word);
        if (!t) fail(bad_value(key));
        return t;
    }
    TransactionType type(std::string_view key) {
        if (!find(key)) fail(missing(key));
        // The fallback is reached only after a failure was recorded, so `incoming` here must not
        // be taken for what the peer sent.
        return opt_type(key).value_or(TransactionType::incoming);
    }

    std::optional<TransactionState> opt_state(std::string_view key) {
        auto word = opt_string(key);
        if (!word) return std::nullopt;
        auto s = parse_state(*word);
        if (!s) fail(bad_value(key));
        return s;
    }

    // Any JSON value, kept as received.
    std::optional<boost::json::value> opt_value(std::string_view key) const {
        const auto* v = find(key);
        if (!v) return std::nullopt;
        // Returns a copy, so the value can outlive the parsed document.
        return *v;
    }

    // An array of strings in the sender's order; missing or null gives an empty list.
    std::vector<std::string> string_list(std::string_view key) {
        std::vector<std::string> out;
        const auto* v = find(key);
        if (!v) return out;
        if (!v->is_array()) {
            fail(bad_type(key));
            return out;
        }
        out.reserve(v->get_array().size());
        for (const auto& e : v->get_array()) {
            // One element that is not a string fails the whole field, and the entries collected so
            // far are dropped, so no partial list gets out.
            if (!e.is_string()) {
                fail(bad_type(key));
                return {};
            }
            out.emplace_back(e.get_string());
        }
        return out;
    }

    const boost::json::object* opt_object(std::string_view key) {
        const auto* v = find(key);
        if (!v) return nullptr;
        if (!v->is_object()) {
            fail(bad_type(key));
            return nullptr;
        }
        return &v->get_object();
    }

private:
    // A reference, so the object, and the document that owns it, must outlive the Reader.
    const boost::json::object& obj_;
    std::string reason_;
};

// Parses the decrypted content. The default depth limit of the parser (32)
// bounds the nesting of anything a peer sends, metadata included.
// The error is the reason, as it goes into the bad-response message.
boost::system::result<boost::json::value, std::string> parse(std::string_view content) {
    boost::system::error_code ec;
    // With an error code passed in, malformed JSON is reported through ec. Other exceptions, such
    // as a failed allocation, can still leave here and are caught by the callers.
    boost::json::value doc = boost::json::parse(content, ec);
    using boost::system::in_place_error;
    // A JSON value can be built from a string as well, so the tag is what puts this text on the
    // error side of the result.
    if (ec) return {in_place_error, "invalid JSON: " + ec.message()};
    if (!doc.is_object()) return {in_place_error, "expected a JSON object"};
    return doc;
}

Transaction read_transaction(Reader& r) {
    // Shared by lookup_invoice and each element of list_transactions. Only payment_hash and amount
    // are required. A missing fees_paid becomes 0, so a caller cannot tell it from a fee of zero.
    Transaction t;
    t.type = r.opt_type("type");
    t.state = r.opt_state("state");
    t.invoice = r.opt_string("invoice");
    t.description = r.opt_string("description");
    t.description_hash = r.opt_string("description_hash");
    t.preimage = r.opt_string("preimage");
    t.payment_hash = r.string("payment_hash");
    t.amount = r.u64("amount");
    t.fees_paid = r.opt_u64("fees_paid").value_or(0);
    t.created_at = r.opt_u64("created_at");
    t.expires_at = r.opt_u64("expires_at");
    t.settled_at = r.opt_u64("settled_at");
    t.metadata = r.opt_value("metadata");
    return t;
}

// The response envelope first, in the order nip47.hpp documents, then the
// result object through `read_result(Reader&) -> T`.
template <class T, class ReadResult>
Result<T> decode_response(std::string_view content, std::string_view expected,
                          ReadResult read_result) {
    try {
        const auto doc = parse(content);
        if (!doc) return Error::bad_response(content, doc.error());

        // The Readers and object pointers below all refer into doc, which therefore has to stay
        // alive until the result has been read.
        Reader envelope(doc->get_object());
        const std::string result_type = envelope.string("result_type");
        const boost::json::object* error = envelope.opt_object("error");
        const boost::json::object* result = envelope.opt_object("result");
        std::string code, message;
        if (error) {
            // The error object gets its own Reader so that its reason can carry a prefix, as in
            // "error: missing field `message`". An earlier envelope failure, such as a missing
            // result_type, still wins, because fail() keeps the first reason.
            Reader e(*error);
            code = e.string("code");
            message = e.string("message");
            if (e.failed()) envelope.fail("error: " + e.reason());
        }
        if (envelope.failed()) return Error::bad_response(content, envelope.reason());

        // The wallet's own error comes before the method checks, so it reaches the caller even
        // when result_type is unknown or belongs to another method.
        if (error) return Error::from_wallet(code, message);
        // This has to precede the comparison with `expected`, or an unknown method would be
        // reported as an answer to some other request.
        if (!is_known_method(result_type)) return Error::unsupported_method(result_type);
        if (result_type != expected) return Error::unexpected_result();
        // Checked this late because a response that carries an error needs no result.
        if (!result) return Error::bad_response(content, missing("result"));

        Reader r(*result);
        T out = read_result(r);
        // After a failure `out` holds defaults in place of the bad fields, so it is dropped and
        // only the reason is returned.
        if (r.failed()) return Error::bad_response(content, r.reason());
        return out;
    } catch (const std::exception& e) {
        // Exceptions thrown while parsing or copying become an ordinary error, so callers have one
        // failure path to handle.
        return Error::bad_response(content, e.what());
    }
}

Error notification_error(std::string reason) { return {errc::bad_response, std::move(reason)}; }

PaymentNotification read_payment_notification(Reader& r) {
    // Stricter than read_transaction(): invoice, preimage, fees_paid and settled_at are required
    // here as well, so a notification lacking one of them is refused.
    PaymentNotification n;
    n.type = r.opt_type("type");
    n.state = r.opt_state("state");
    n.invoice = r.string("invoice");
    n.description = r.opt_string("description");
    n.description_hash = r.opt_string("description_hash");
    n.preimage = r.string("preimage");
    n.payment_hash = r.string("payment_hash");
    n.amount = r.u64("amount");
    n.fees_paid = r.u64("fees_paid");
    n.created_at = r.opt_u64("created_at");
    n.expires_at = r.opt_u64("expires_at");
    n.settled_at = r.u64("settled_at");
    n.metadata = r.opt_value("metadata");
    return n;
}

HoldInvoiceNotification read_hold_invoice_notification(Reader& r) {
    // Here type, created_at, expires_at and settle_deadline are required, and neither a preimage
    // nor a settlement time is read.
    HoldInvoiceNotification n;
    n.type = r.type("type");
    n.state = r.opt_state("state");
    n.invoice = r.string("invoice");
    n.description = r.opt_string("description");
    n.description_hash = r.opt_string("description_hash");
    n.payment_hash = r.string("payment_hash");
    n.amount = r.u64("amount");
    n.created_at = r.u64("created_at");
    n.expires_at = r.u64("expires_at");
    n.settle_deadline = r.u32("settle_deadline");
    n.metadata = r.opt_value("metadata");
    return n;
}

std::vector<std::string> split_blanks(std::string_view s) {
    std::vector<std::string> out;
    auto is_blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    // Each round skips blanks and then takes one word. Trailing blanks leave start equal to i, and
    // the test below keeps that from adding an empty entry: " a  b " gives "a" and "b".
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_blank(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !is_blank(s[i])) ++i;
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

// The value of the first tag named `name` that has one.
std::optional<std::string_view> tag_value(const std::vector<std::vector<std::string>>& tags,
                                          std::string_view name) {
    for (const auto& tag : tags) {
        // The view points into the caller's tags, so it must be used before they change or go
        // away.
        if (tag.size() >= 2 && tag[0] == name) return std::string_view(tag[1]);
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- requests

std::string encode_request(const PayInvoiceRequest& req) {
    return encode("pay_invoice", [&](json::ObjectWriter& p) {
        p.string("invoice", req.invoice);
        p.u64_if("amount", req.amount);
    });
}

std::string encode_request(const MakeInvoiceRequest& req) {
    return encode("make_invoice", [&](json::ObjectWriter& p) {
        p.u64("amount", req.amount);
        p.string_if("description", req.description);
        p.string_if("description_hash", req.description_hash);
        p.u64_if("expiry", req.expiry);
    });
}

std::string encode_request(const LookupInvoiceRequest& req) {
    return encode("lookup_invoice", [&](json::ObjectWriter& p) {
        p.string_if("payment_hash", req.payment_hash);
        p.string_if("invoice", req.invoice);
    });
}

std::string encode_request(const ListTransactionsRequest& req) {
    return encode("list_transactions", [&](json::ObjectWriter& p) {
        p.u64_if("from", req.from);
        p.u64_if("until", req.until);
        p.u64_if("limit", req.limit);
        p.u64_if("offset", req.offset);
        // An unset filter is left out of the request, which differs from sending false: the wallet
        // then applies its own default.
        if (req.unpaid) p.boolean("unpaid", *req.unpaid);
        if (req.type) p.string("type", to_string(*req.type));
    });
}

std::string encode_request(const PayKeysendRequest& req) {
    return encode("pay_keysend", [&](json::ObjectWriter& p) {
        p.u64("amount", req.amount);
        p.string("pubkey", req.pubkey);
        p.string_if("preimage", req.preimage);
        // Without records the key is not written at all. This return leaves only the callback;
        // encode() still closes both objects.
        if (req.tlv_records.empty()) return;
        p.key("tlv_records");
        // The array is written by hand into the same string that p appends to. Each record must be
        // closed before the next comma, and p must not be used again until the closing bracket is
        // in place.
        std::string& out = p.out();
        out += '[';
        for (std::size_t i = 0; i < req.tlv_records.size(); ++i) {
            if (i > 0) out += ',';
            json::ObjectWriter record(out);
            record.u64("type", req.tlv_records[i].type);
            record.string("value", req.tlv_records[i].value);
            record.close();
        }
        out += ']';
    });
}

std::string encode_request(const MakeHoldInvoiceRequest& req) {
    return encode("make_hold_invoice", [&](json::ObjectWriter& p) {
        p.u64("amount", req.amount);
        p.string("payment_hash", req.payment_hash);
        p.string_if("description", req.description);
        p.string_if("description_hash", req.description_hash);
        p.u64_if("expiry", req.expiry);
        p.u64_if("min_cltv_expiry_delta", req.min_cltv_expiry_delta);
    });
}

std::string encode_request(const SettleHoldInvoiceRequest& req) {
    return encode("settle_hold_invoice", [&](json::ObjectWriter& p) { p.string("preimage", req.preimage); });
}

std::string encode_request(const CancelHoldInvoiceRequest& req) {
    return encode("cancel_hold_invoice", [&](json::ObjectWriter& p) { p.string("payment_hash", req.payment_hash); });
}

std::string encode_get_info() {
    return encode("get_info", [](json::ObjectWriter&) {});
}

std::string encode_get_balance() {
    return encode("get_balance", [](json::ObjectWriter&) {});
}

std::string encode_get_budget() {
    return encode("get_budget", [](json::ObjectWriter&) {});
}

// ---------------------------------------------------------------- responses

Result<GetInfoResult> decode_get_info(std::string_view content) {
    return decode_response<GetInfoResult>(content, "get_info", [](Reader& r) {
        // No field is required, so an empty result object decodes successfully, with the lists
        // empty and the other fields unset.
        GetInfoResult info;
        info.alias = r.opt_string("alias");
        info.color = r.opt_string("color");
        info.pubkey = r.opt_string("pubkey");
        info.network = r.opt_string("network");
        info.block_height = r.opt_u32("block_height");
        info.block_hash = r.opt_string("block_hash");
        info.methods = r.string_list("methods");
        info.notifications = r.string_list("notifications");
        return info;
    });
}

Result<GetBalanceResult> decode_get_balance(std::string_view content) {
    return decode_response<GetBalanceResult>(content, "get_balance", [](Reader& r) {
        return GetBalanceResult{.balance = r.u64("balance")};
    });
}

Result<GetBudgetResult> decode_get_budget(std::string_view content) {
    return decode_response<GetBudgetResult>(content, "get_budget", [](Reader& r) {
        // Every field is optional, so an empty result object is a valid answer and leaves them all
        // unset.
        GetBudgetResult b;
        b.used_budget = r.opt_u64("used_budget");
        b.total_budget = r.opt_u64("total_budget");
        b.renews_at = r.opt_u64("renews_at");
        b.renewal_period = r.opt_string("renewal_period");
        return b;
    });
}

Result<PayInvoiceResult> decode_pay_invoice(std::string_view content) {
    return decode_response<PayInvoiceResult>(content, "pay_invoice", [](Reader& r) {
        PayInvoiceResult res;
        res.preimage = r.string("preimage");
        // Kept optional, so an absent fee stays distinct from a fee of 0, unlike in
        // read_transaction().
        res.fees_paid = r.opt_u64("fees_paid");
        return res;
    });
}

Result<MakeInvoiceResult> decode_make_invoice(std::string_view content) {
    return decode_response<MakeInvoiceResult>(content, "make_invoice", [](Reader& r) {
        MakeInvoiceResult res;
        // Only the invoice is required; the hash and the expiry stay unset when the wallet leaves
        // them out.
        res.invoice = r.string("invoice");
        res.payment_hash = r.opt_string("payment_hash");
        res.expires_at = r.opt_u64("expires_at");
        return res;
    });
}

Result<Transaction> decode_lookup_invoice(std::string_view content) {
    return decode_response<Transaction>(content, "lookup_invoice", read_transaction);
}

Result<ListTransactionsResult> decode_list_transactions(std::string_view content) {
    return decode_response<ListTransactionsResult>(content, "list_transactions", [](Reader& r) {
        ListTransactionsResult res;
        // find() returns null for a missing key and for JSON null, so both are failures here,
        // while an empty array is a valid empty list.
        const auto* list = r.find("transactions");
        if (!list) {
            r.fail(missing("transactions"));
            return res;
        }
        if (!list->is_array()) {
            r.fail(bad_type("transactions"));
            return res;
        }
        const auto& arr = list->get_array();
        res.transactions.reserve(arr.size());
        for (std::size_t i = 0; i < arr.size(); ++i) {
            // Names the element in the reason, for example "transactions[2]: missing field
            // `amount`".
            const std::string where = "transactions[" + std::to_string(i) + "]";
            if (!arr[i].is_object()) {
                r.fail(where + ": expected an object");
                return res;
            }
            // Each element has its own Reader, so its failure must be passed on to r, the only one
            // that decode_response() checks. One bad element rejects the whole list, and the
            // partly filled result is discarded there.
            Reader element(arr[i].get_object());
            res.transactions.push_back(read_transaction(element));
            if (element.failed()) {
                r.fail(where + ": " + element.reason());
                return res;
            }
        }
        return res;
    });
}

// ---------------------------------------------------------------- notifications

Result<PayKeysendResult> decode_pay_keysend(std::string_view content) {
    return decode_response<PayKeysendResult>(content, "pay_keysend", [](Reader& r) {
        PayKeysendResult res;
        res.preimage = r.string("preimage");
        res.fees_paid = r.opt_u64("fees_paid");
        return res;
    });
}

Result<MakeHoldInvoiceResult> decode_make_hold_invoice(std::string_view content) {
    return decode_response<MakeHoldInvoiceResult>(content, "make_hold_invoice", [](Reader& r) {
        MakeHoldInvoiceResult res;
        res.invoice = r.string("invoice");
        res.payment_hash = r.opt_string("payment_hash");
        res.expires_at = r.opt_u64("expires_at");
        return res;
    });
}

namespace {
// Stands in for the value type that decode_response() needs when a method returns nothing to read;
// done() then keeps only success or the error.
struct Done {};
Result<void> done(Result<Done> r) {
    if (!r) return r.error();
    return {};
}
}  // namespace

Result<void> decode_settle_hold_invoice(std::string_view content) {
    // The result's contents are ignored, but the object itself must be present, even if empty. The
    // envelope checks apply as for any other method.
    return done(decode_response<Done>(content, "settle_hold_invoice", [](Reader&) { return Done{}; }));
}

Result<void> decode_cancel_hold_invoice(std::string_view content) {
    return done(decode_response<Done>(content, "cancel_hold_invoice", [](Reader&) { return Done{}; }));
}

Result<Notification> decode_notification(std::string_view content) {
    try {
        const auto doc = parse(content);
        if (!doc) return notification_error(doc.error());

        Reader envelope(doc->get_object());
        // The name is checked before the body is read, so an unknown notification is reported as
        // such whatever its body looks like.
        const std::string name = envelope.string("notification_type");
        if (envelope.failed()) return notification_error(envelope.reason());

        NotificationType type;
        if (name == "payment_received") type = NotificationType::payment_received;
        else if (name == "payment_sent") type = NotificationType::payment_sent;
        else if (name == "hold_invoice_accepted") type = NotificationType::hold_invoice_accepted;
        else return notification_error("unknown notification type: " + name);

        const boost::json::object* body = envelope.opt_object("notification");
        // Separates a body of the wrong type, recorded by opt_object(), from one that is absent or
        // null, which records nothing and is caught on the next line.
        if (envelope.failed()) return notification_error(envelope.reason());
        if (!body) return notification_error(missing("notification"));

        Reader r(*body);
        // The empty PaymentNotification is a placeholder that one of the two assignments below
        // replaces. Both payment types share one body type, so `type` is what tells received from
        // sent.
        Notification n{.type = type, .body = PaymentNotification{}};
        if (type == NotificationType::hold_invoice_accepted) n.body = read_hold_invoice_notification(r);
        else n.body = read_payment_notification(r);
        if (r.failed()) return notification_error(r.reason());
        return n;
    } catch (const std::exception& e) {
        return notification_error(e.what());
    }
}

// ---------------------------------------------------------------- info event

bool Info::supports_nip44() const {
    // Needs the exact word "nip44_v2" in the list, so an info event without an encryption tag
    // gives false.
    return std::find(encryptions.begin(), encryptions.end(), "nip44_v2") != encryptions.end();
}

Info decode_info(std::string_view content, const std::vector<std::vector<std::string>>& tags) {
    Info info;
    // Methods come from the event's content, the other two lists from its tags. Nothing is
    // rejected: unknown words are kept as they are, and an absent tag leaves its list untouched.
    info.methods = split_blanks(content);
    if (auto v = tag_value(tags, "encryption")) info.encryptions = split_blanks(*v);
    if (auto v = tag_value(tags, "notifications")) info.notifications = split_blanks(*v);
    return info;
}

}  // namespace ostrand::wallet::nip47
