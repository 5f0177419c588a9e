#pragma once
// The credentials in force: the file's (OSTRAND_CREDENTIALS_FILE) and the two
// plain tokens (OSTRAND_TOKEN as "token", OSTRAND_RECEIVE_TOKEN as
// "receive-token", neither with a limit). The set is replaced whole on a reload;
// a request holds the credential it was allowed with, so a reload never changes a
// request in flight. Any thread.

#include "credentials/credential.hpp"
#include "credentials/file.hpp"
#include "credentials/rate.hpp"

#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::credentials {

inline constexpr std::string_view full_token_name = "token";
inline constexpr std::string_view receive_token_name = "receive-token";

// The digests of OSTRAND_TOKEN and OSTRAND_RECEIVE_TOKEN, when set.
struct PlainTokens {
    std::optional<Digest> full;
    std::optional<Digest> receive;
};

struct Set {
    std::vector<Entry> entries;  // the plain tokens first, then the file's in file order
};

// The file's entries beside the plain tokens. A file credential with the token or
// the name of a plain one is refused (the message names the credential's index in
// the file, never a token).
boost::system::result<std::shared_ptr<const Set>, std::string> combine(const PlainTokens& plain,
                                                                       std::vector<Entry> file);

// Whether `scope` lets a request reach the route `pattern`, whose row asks for the
// full level (`receive_route` false) or the receive level.
bool permits(const Scope& scope, std::string_view pattern, bool receive_route);

// GET /credentials on the operations port: every credential's name and limits, never
// a token or its digest:
//   {"credentials":[{"name","scope":"full"|"receive"|["/pattern",…],
//                    "max_payment_sats":N|null,"budget":{"sats","period"}|null,
//                    "rate":{"per_second","burst"}|null}]}
// The current use of each limit (spent, reserved, requests left) joins each item
// where its figures are kept.
std::string describe(const Set& set);

class Registry {
public:
    // `from_file`: a credentials file is in use (what makes the new replies, log
    // fields and metrics appear).
    Registry(std::shared_ptr<const Set> set, bool from_file);

    bool from_file() const { return from_file_; }
    std::shared_ptr<const Set> current() const { return set_.load(); }
    // Swaps in a new set. Rate buckets of credentials whose name and rate stay are kept.
    void replace(std::shared_ptr<const Set> set);

    // The credential whose token is `token`, or null. Every entry's digest is compared
    // in constant time, whichever matches, so the time taken says nothing about which
    // token was close.
    std::shared_ptr<const Credential> find(std::string_view token) const;

    // Takes one request from the credential's bucket (credentials without a rate are
    // always allowed, with nothing to report).
    std::optional<RateDecision> take(const Credential& credential, std::chrono::steady_clock::time_point now);

private:
    std::atomic<std::shared_ptr<const Set>> set_;
    const bool from_file_;
    std::mutex buckets_mutex_;
    std::map<std::string, Bucket, std::less<>> buckets_;
    const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
};

}  // namespace ostrand::credentials
