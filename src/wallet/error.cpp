#include "wallet/error.hpp"

#include "common/utf8.hpp"

#include <stdexcept>

namespace ostrand::wallet {
namespace {

// "PAYMENT_FAILED" -> "PaymentFailed": each '_'-separated word capitalised,
// the rest of it lowered. Codes NIP-47 adds later come out the same way.
std::string code_name(std::string_view code) {
    std::string name;
    name.reserve(code.size());
    bool word_start = true;
    for (char ch : code) {
        if (ch == '_') {
            word_start = true;
            continue;
        }
        const bool upper = ch >= 'A' && ch <= 'Z';
        const bool lower = ch >= 'a' && ch <= 'z';
        if (word_start && lower) ch = static_cast<char>(ch - 'a' + 'A');
        else if (!word_start && upper) ch = static_cast<char>(ch - 'A' + 'a');
        name += ch;
        word_start = false;
    }
    return name;
}

}  // namespace

Error Error::from_wallet(std::string_view code, std::string_view message) {
    std::string text;
    text.reserve(message.size() + code.size() + 3);
    text.append(message);
    text += " [";
    text += code_name(code);
    text += ']';
    Error e{errc::wallet_error, std::move(text)};
    e.wallet_code_ = std::string(code);
    return e;
}

Error Error::bad_response(std::string_view raw, std::string_view reason) {
    // The text reaches clients inside a JSON reply: bytes of an answer that are
    // not UTF-8 are shown as U+FFFD.
    std::string text = "Can't deserialize response: response=";
    text += utf8_lossy(raw);
    text += ", error=";
    text += utf8_lossy(reason);
    return {errc::bad_response, std::move(text)};
}

Error Error::unsupported_method(std::string_view method) {
    std::string text = "Unsupported method: ";
    text.append(method);
    return {errc::unsupported_method, std::move(text)};
}

Error Error::request_too_large(std::size_t size, std::size_t limit, std::string_view scheme) {
    std::string text = "the NIP-47 request is " + std::to_string(size) + " bytes, more than the " +
                       std::to_string(limit) + " that ";
    text.append(scheme);
    text += " encryption carries";
    return {errc::request_too_large, std::move(text)};
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.text());
}

}  // namespace ostrand::wallet
