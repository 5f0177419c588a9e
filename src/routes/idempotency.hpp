#pragma once
// Idempotency keys (the IETF Idempotency-Key header): what a repeated request with
// the same key gets. Pure: the caller gives the time and keeps the table on one
// strand; no I/O here.

#include "http/message.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrand::routes::idempotency {

inline constexpr std::size_t max_key_length = 255;

enum class KeyError {
    several = 1,  // more than one Idempotency-Key field
    malformed,    // not 1..255 of 0x21..0x7E without '"', bare or as a structured-field string
};
// Lets result<T, KeyError>::value() throw on a bug.
[[noreturn]] void throw_exception_from_error(KeyError e, const boost::source_location& loc);

// The key of a request from the values of its Idempotency-Key fields: nullopt
// without one. The value is a structured-field string ("...", with backslash
// escapes) or, as many clients send it, the bare key.
boost::system::result<std::optional<std::string>, KeyError> parse_key(std::span<const std::string_view> values);

// What makes two requests "the same": the method, the path and the body's SHA-256.
struct Fingerprint {
    std::string method;
    std::string path;
    std::array<std::uint8_t, 32> body_sha256{};
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};
Fingerprint fingerprint(std::string_view method, std::string_view path, std::string_view body);
// The fingerprint as the store keeps it: 64 lower-case hex digits, the SHA-256 of the
// method, the path and the body's hash (NUL-separated; neither name holds a NUL).
std::string fingerprint_text(const Fingerprint& fp);

// A final reply as it went out, replayed byte for byte.
struct StoredReply {
    unsigned status = 0;
    std::vector<http::Header> headers;
    std::string body;
};

// A kept reply's headers as the store keeps them (a JSON array of [name, value]
// pairs), and back; nullopt when the text is not such an array.
std::string encode_headers(const std::vector<http::Header>& headers);
std::optional<std::vector<http::Header>> decode_headers(std::string_view text);

enum class State {
    in_progress,  // the first request runs
    pending,      // the wallet did not answer in time; the outcome is not known yet
    completed,    // the reply is kept
};

// What a request with a key is to do.
enum class Verdict {
    run,        // first use: run it, then complete() or forget()
    replay,     // completed with the same fingerprint: send `reply`
    in_progress,// 409: the first is still running
    resolve,    // pending with the same fingerprint: look the outcome up, do not run again blindly
    mismatch,   // 422: the key was used for another request
};
struct Decision {
    Verdict verdict = Verdict::run;
    std::optional<StoredReply> reply;     // for replay
    std::uint64_t request_expires_at = 0; // for resolve: Unix seconds after which the first
                                          // request can no longer be carried out
    std::string kept = {};                // run and resolve: the value the key keeps for its
                                          // request (a payment's own preimage); "" for none
};

// A payment whose outcome was not known, looked up again.
enum class Lookup {
    settled,    // the wallet has it, settled
    failed,     // the wallet has it, failed
    unknown,    // the wallet does not know the invoice
    undecided,  // pending, or the lookup itself failed
};
enum class Next {
    answer_paid,    // 200 with the wallet's preimage
    pay_again,      // a new pay_invoice cannot pay twice
    still_pending,  // 202 again
};
// A wallet that honours a request's expiration cannot carry it out after it; the
// margin allows for the wallet's clock being behind ours.
inline constexpr std::uint64_t clock_skew_margin_seconds = 60;
Next after_lookup(Lookup found, std::uint64_t now_unix, std::uint64_t request_expires_at);

// Keys by scope (the caller's credential) and key. Bounded: past `capacity`, the
// oldest completed keys go first; a key in progress or pending is never evicted,
// so the bound can be passed while that many requests are unfinished. Completed
// keys expire `ttl` after they completed.
// Not thread-safe: one strand or one mutex owns a table.
class Table {
public:
    using Clock = std::chrono::steady_clock;

    Table(std::size_t capacity, std::chrono::seconds ttl) : capacity_(capacity), ttl_(ttl) {}

    // `kept`: the value a new key keeps with it, handed back to whoever resolves it.
    Decision begin(std::string_view scope, std::string_view key, const Fingerprint& fp, Clock::time_point now,
                   std::string_view kept = {});
    // The request that got `run` or `resolve` ended with a reply to keep.
    void complete(std::string_view scope, std::string_view key, StoredReply reply, Clock::time_point now);
    // The wallet's outcome is not known: later repeats get `resolve`, with the
    // expiration (Unix seconds) of the request that may still be carried out.
    void mark_pending(std::string_view scope, std::string_view key, std::uint64_t request_expires_at);
    // The request ended before the wallet was asked (a validation failure): the key
    // is free again, as if never used.
    void forget(std::string_view scope, std::string_view key);

    std::optional<State> state(std::string_view scope, std::string_view key) const;
    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        Fingerprint fingerprint;
        State state = State::in_progress;
        StoredReply reply;
        std::uint64_t request_expires_at = 0;
        Clock::time_point expires{};
        std::list<std::string>::iterator completed_at{};  // valid while completed
        std::string kept = {};
    };
    static std::string id(std::string_view scope, std::string_view key);
    void expire(Clock::time_point now);
    void evict_to_capacity();

    std::size_t capacity_;
    std::chrono::seconds ttl_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> completed_;  // oldest first
};

}  // namespace ostrand::routes::idempotency
