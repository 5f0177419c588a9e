#pragma once
// Errors of the wallet client. Every failure carries one line of text, the text
// that reaches HTTP clients in an error reply; it never holds the connection secret.

#include <boost/system/result.hpp>
#include <boost/assert/source_location.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace ostrand::wallet {

enum class errc {
    wallet_error = 1,    // the wallet answered with a NIP-47 error object
    timeout,             // "timeout"
    premature_exit,      // "premature exit"
    unexpected_result,   // "Unexpected result"
    bad_response,        // "Can't deserialize response: response=..., error=..."
    unsupported_method,  // "Unsupported method: ..."
    invalid_uri,         // "Invalid URI", or a URI parser's description
    relay,               // relay or transport failure (own wording)
    encryption,          // encryption or decryption failure (own wording)
    signing,             // event signing failure (own wording)
    request_too_large,   // the request is more than the negotiated encryption carries
};

class Error {
public:
    // The empty error (code 0, no text): what Result<T>::error() returns for a
    // success, which Boost.System's result requires to exist.
    Error() noexcept = default;
    Error(errc code, std::string text) : code_(code), text_(std::move(text)) {}

    // A NIP-47 error object: "<message> [CodeName]", code "PAYMENT_FAILED" gives
    // PaymentFailed; an unknown code keeps the standard's rule: words joined in
    // upper camel case.
    static Error from_wallet(std::string_view code, std::string_view message);

    static Error timeout() { return {errc::timeout, "timeout"}; }
    static Error premature_exit() { return {errc::premature_exit, "premature exit"}; }
    static Error unexpected_result() { return {errc::unexpected_result, "Unexpected result"}; }
    static Error bad_response(std::string_view raw, std::string_view reason);
    static Error unsupported_method(std::string_view method);
    // A request of `size` bytes that the encryption `scheme` cannot carry (at most
    // `limit` bytes). Nothing was sent: the caller's input is too large.
    static Error request_too_large(std::size_t size, std::size_t limit, std::string_view scheme);

    errc code() const noexcept { return code_; }
    // The top-level one-line text.
    const std::string& text() const noexcept { return text_; }
    // For a wallet_error: the NIP-47 code as sent ("PAYMENT_FAILED"); else empty.
    const std::string& wallet_code() const noexcept { return wallet_code_; }

    friend bool operator==(const Error& a, const Error& b) {
        return a.code_ == b.code_ && a.text_ == b.text_;
    }

private:
    errc code_{};
    std::string text_;
    std::string wallet_code_;
};

// Lets boost::system::result<T, Error>::value() throw on a bug.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace ostrand::wallet
