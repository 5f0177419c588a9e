// The JSON request-body reader behind POST /pay and POST /invoice, fed through
// read_pay_request / read_create_invoice_request with a BodySource that hands
// out the input.
//
// Input: byte 0 picks the record (bit 0: 0 = PayRequest, 1 = CreateInvoiceRequest)
// and the Content-Type (bit 1 set: the header value is the text up to the first
// '\n' after byte 0; clear: "application/json"). The rest is the body.
//
// Checked beyond "no crash, no sanitizer report, no exception":
// - a refusal is 400, 413, 415 or 422, and 415 exactly when the media type is not JSON;
// - every refusal text is valid UTF-8 (it is sent as text/plain; charset=utf-8);
// - each string member read is valid UTF-8; an accepted body is a JSON text
//   Boost.JSON also accepts, with the same string members (bodies with invalid
//   UTF-8 or a surrogate escape aside: the reader, like serde_json reading
//   bytes, lets those pass in a skipped value, and Boost.JSON refuses them).

#include "fuzz_util.hpp"

#include "routes/body_reader.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace ostrand;
using ostrand::fuzz::check;
namespace net = boost::asio;

// One read, as the server's source would: a body above the limit is too_large.
class FixedBody final : public http::BodySource {
public:
    explicit FixedBody(std::string body) : body_(std::move(body)) {}
    net::awaitable<Read> read(std::size_t limit) override {
        check(!read_, "body read twice");
        read_ = true;
        if (body_.size() > limit) co_return Read{Status::too_large, {}, {}};
        co_return Read{Status::ok, std::move(body_), {}};
    }

private:
    std::string body_;
    bool read_ = false;
};

void check_refusal(const http::Response& r, bool json_type) {
    const unsigned s = r.status;
    check(s == 400 || s == 413 || s == 415 || s == 422, "unexpected refusal status");
    check((s == 415) == !json_type, "415 iff the media type is not JSON");
    check(fuzz::valid_utf8(r.body), "refusal text is not UTF-8", r.body);
}

// When the reader accepted, Boost.JSON must accept too; in the object form each
// string member must be the same text.
void check_accepted(std::string_view body, std::string_view name,
                    const std::optional<std::string>& value) {
    if (value) check(fuzz::valid_utf8(*value), "accepted string is not UTF-8");
    // Like serde_json reading bytes, the reader lets invalid UTF-8 and lone
    // surrogate escapes pass in a skipped value; Boost.JSON refuses those, so
    // such bodies are not compared.
    if (!fuzz::valid_utf8(body)) return;
    for (std::size_t at = body.find("\\u"); at != std::string_view::npos; at = body.find("\\u", at + 1))
        if (at + 3 < body.size() && (body[at + 2] | 0x20) == 'd' &&
            std::string_view("89abcdefABCDEF").find(body[at + 3]) != std::string_view::npos)
            return;
    boost::json::parse_options opt;
    opt.max_depth = 1u << 20;
    boost::system::error_code ec;
    const auto doc = boost::json::parse(body, ec, {}, opt);
    check(!ec, "reader accepted a body Boost.JSON refuses", ec.message());
    if (!value || !doc.is_object()) return;
    const auto* member = doc.as_object().if_contains(name);
    check(member && member->is_string(), "accepted string member missing in Boost.JSON's view");
    check(std::string_view(member->as_string()) == *value, "string member differs from Boost.JSON's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string content_type = "application/json";
    if (mode & 2) {
        const auto nl = rest.find('\n');
        if (nl == std::string_view::npos) return 0;
        content_type = std::string(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
    }
    const bool json_type = routes::is_json_media_type(content_type);

    http::Request req;
    req.method = "POST";
    req.target = (mode & 1) ? "/invoice" : "/pay";
    req.headers.emplace_back("Content-Type", content_type);
    FixedBody body{std::string(rest)};

    if (mode & 1) {
        auto got = fuzz::run_coroutine<routes::Decoded<routes::CreateInvoiceRequest>>(
            [&] { return routes::read_create_invoice_request(req, body); });
        if (!got) {
            check_refusal(got.error(), json_type);
            return 0;
        }
        check(got->amount_sats <= UINT64_MAX / 1000, "amount_sats above the millisatoshi range");
        check_accepted(rest, "description", got->description);
        check_accepted(rest, "description_hash", got->description_hash);
    } else {
        auto got = fuzz::run_coroutine<routes::Decoded<routes::PayRequest>>(
            [&] { return routes::read_pay_request(req, body); });
        if (!got) {
            check_refusal(got.error(), json_type);
            return 0;
        }
        check_accepted(rest, "invoice", got->invoice);
    }
    return 0;
}
