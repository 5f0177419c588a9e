#pragma once
// The credentials' counts, in the registry only when a credentials file is in use:
//   ostrand_credential_requests_total{credential}           requests that presented it
//   ostrand_credential_refusals_total{credential,reason}    requests refused for it
//   ostrand_credential_spent_msats_total{credential}        what its payments spent, fees included
// Label values are the file's names (printable ASCII, at most 64 characters, as many
// as the file lists) and the fixed reasons. Any thread.

#include "common/metrics.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace ostrand::credentials {

// Outside its scope; past its rate; a payment over its cap (or of an amount that
// cannot be read); a payment past its budget.
enum class Refusal { scope, rate_limited, cap, budget };
inline constexpr std::size_t refusal_count = 4;
std::string_view refusal_label(Refusal reason);

class Metrics final : public metrics::Source {
public:
    void request(std::string_view credential);
    void refused(std::string_view credential, Refusal reason);
    void spent(std::string_view credential, std::uint64_t msats);

    void render(metrics::TextWriter& out) const override;

private:
    struct Counts {
        std::uint64_t requests = 0;
        std::uint64_t refusals[refusal_count] = {};
        std::uint64_t spent_msats = 0;
    };
    Counts& of(std::string_view credential);  // under mutex_
    mutable std::mutex mutex_;
    std::map<std::string, Counts, std::less<>> counts_;
};

}  // namespace ostrand::credentials
