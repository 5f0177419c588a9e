#include "credentials/metrics.hpp"

namespace ostrand::credentials {

std::string_view refusal_label(Refusal reason) {
    switch (reason) {
        case Refusal::scope: return "scope";
        case Refusal::rate_limited: return "rate_limited";
    }
    return "scope";
}

void Metrics::request(std::string_view credential) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(credential);
    if (it == counts_.end()) it = counts_.emplace(std::string(credential), Counts{}).first;
    ++it->second.requests;
}

void Metrics::refused(std::string_view credential, Refusal reason) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(credential);
    if (it == counts_.end()) it = counts_.emplace(std::string(credential), Counts{}).first;
    ++it->second.refusals[static_cast<std::size_t>(reason)];
}

void Metrics::render(metrics::TextWriter& out) const {
    std::lock_guard lock(mutex_);
    using Type = metrics::TextWriter::Type;
    out.family("ostrand_credential_requests_total", "Requests that presented a known credential, by its name.",
               Type::counter);
    for (const auto& [name, counts] : counts_)
        out.sample("ostrand_credential_requests_total", {{"credential", name}}, counts.requests);
    out.family("ostrand_credential_refusals_total",
               "Requests refused for a credential, by its name and the reason (scope, rate_limited).",
               Type::counter);
    for (const auto& [name, counts] : counts_)
        for (std::size_t r = 0; r < refusal_count; ++r)
            if (counts.refusals[r] > 0)
                out.sample("ostrand_credential_refusals_total",
                           {{"credential", name}, {"reason", refusal_label(static_cast<Refusal>(r))}},
                           counts.refusals[r]);
}

}  // namespace ostrand::credentials
