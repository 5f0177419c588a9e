#pragma once
// The credentials file (OSTRAND_CREDENTIALS_FILE): a JSON document
//
//   {"credentials": [{"name": "shop", "token": "...", "scope": "receive"},
//                    {"name": "agent", "token_sha256": "<64 hex>", "scope": ["/balance", "/pay"],
//                     "max_payment_sats": 1000, "budget_sats": 20000, "period": "daily",
//                     "rate_per_second": 2, "burst": 5}]}
//
// parsed into credentials and the SHA-256 digests of their tokens. Every rule is
// checked here, before anything is used: a money file with a typo must stop the
// start, not pass with a limit missing. Errors name the line and the field, never
// a value (a token pasted into the wrong field must not reach a log).

#include "credentials/credential.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::credentials {

using Digest = std::array<std::uint8_t, 32>;  // SHA-256 of a token

// A token's digest; the token text itself is kept nowhere.
Digest digest_of(std::string_view token);

// What a token must be: at least 32 printable ASCII characters, no blanks (the
// rule of OSTRAND_TOKEN).
inline constexpr std::size_t min_token_length = 32;
bool is_token_text(std::string_view token);

struct Entry {
    Digest digest;
    std::shared_ptr<const Credential> credential;
};

// Where a fault is: the 1-based line of the file, and the field
// ("credentials[2].scope"); the message says what is wrong.
struct FileError {
    std::size_t line = 0;
    std::string field;
    std::string message;
    // "line 4: credentials[1].token: must be at least 32 characters"
    std::string text() const;
};

// The largest file read: a credentials file is small; more is a mistake.
inline constexpr std::size_t max_file_size = 1024 * 1024;

// Parses `text`. `patterns` are the route table's patterns, which a scope list must
// name. Rules: "credentials" is a non-empty array of objects; in each, "name" is a
// non-empty string of printable ASCII, unique; exactly one of "token" (see
// is_token_text) and "token_sha256" (64 hex digits), no two with the same digest;
// "scope" is "full", "receive" or a non-empty array of known patterns, each once;
// "max_payment_sats" and "budget_sats" are whole numbers from 1 to 2100000000000000;
// "period" ("daily", "weekly", "monthly", "total") is required with "budget_sats" and
// refused without it; "rate_per_second" is a number above 0 and at most 1000000;
// "burst" a whole number from 1 to 1000000, refused without a rate and ceil(rate) by
// default. Unknown and repeated fields are refused.
boost::system::result<std::vector<Entry>, FileError> parse_file(std::string_view text,
                                                                const std::vector<std::string>& patterns);

// Reads the file at `path` (at most max_file_size bytes) and parses it. A file that
// cannot be read is an error on line 0 whose message is the system's reason.
boost::system::result<std::vector<Entry>, FileError> read_file(const std::string& path,
                                                               const std::vector<std::string>& patterns);

std::string_view period_name(Period period);

}  // namespace ostrand::credentials
