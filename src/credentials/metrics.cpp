/*
 * Keeps running counts for each credential name and writes them out as three counter families. The
 * counting methods take the mutex, find or create the name's row through one shared helper and add
 * to it. Rendering holds the same mutex from start to end, so the three families show one moment.
 */
#include "credentials/metrics.hpp"

namespace ostrand::credentials {

std::string_view refusal_label(Refusal reason) {
    switch (reason) {
        case Refusal::scope: return "scope";
        case Refusal::rate_limited: return "rate_limited";
        case Refusal::cap: return "cap";
        case Refusal::budget: return "budget";
    }
    // Reached only by a value outside the enum, as the cases above cover each named reason.
    return "scope";
}

Metrics::Counts& Metrics::of(std::string_view credential) {
    auto it = counts_.find(credential);
    // A new name starts with zero counts. Only this path builds a string; the lookup above works
    // on the view itself.
    if (it == counts_.end()) it = counts_.emplace(std::string(credential), Counts{}).first;
    return it->second;
}

void Metrics::request(std::string_view credential) {
    std::lock_guard lock(mutex_);
    ++of(credential).requests;
}

void Metrics::refused(std::string_view credential, Refusal reason) {
    std::lock_guard lock(mutex_);
    // The enum's value is the index, so refusal_count must grow with Refusal or this writes past
    // the array.
    ++of(credential).refusals[static_cast<std::size_t>(reason)];
}

void Metrics::spent(std::string_view credential, std::uint64_t msats) {
    std::lock_guard lock(mutex_);
    auto& counts = of(credential);
    // Compared by subtraction because the sum itself would wrap: at UINT64_MAX - 5, adding 10
    // stays at UINT64_MAX instead of becoming 4.
    counts.spent_msats = msats > UINT64_MAX - counts.spent_msats ? UINT64_MAX : counts.spent_msats + msats;
}

void Metrics::render(metrics::TextWriter& out) const {
    std::lock_guard lock(mutex_);
    using Type = metrics::TextWriter::Type;
    out.family("ostrand_credential_requests_total", "Requests that presented a known credential, by its name.",
               Type::counter);
    for (const auto& [name, counts] : counts_)
        out.sample("ostrand_credential_requests_total", {{"credential", name}}, counts.requests);
    out.family("ostrand_credential_refusals_total",
               "Requests refused for a credential, by its name and the reason (scope, rate_limited, cap, budget).",
               Type::counter);
    // Zero counts are skipped here, so a credential without refusals has no sample in this family,
    // though it has one in the other two.
    for (const auto& [name, counts] : counts_)
        for (std::size_t r = 0; r < refusal_count; ++r)
            if (counts.refusals[r] > 0)
                out.sample("ostrand_credential_refusals_total",
                           {{"credential", name}, {"reason", refusal_label(static_cast<Refusal>(r))}},
                           counts.refusals[r]);
    out.family("ostrand_credential_spent_msats_total",
               "What the payments made with a credential spent, in millisatoshis, routing fees included.",
               Type::counter);
    for (const auto& [name, counts] : counts_)
        out.sample("ostrand_credential_spent_msats_total", {{"credential", name}}, counts.spent_msats);
}

}  // namespace ostrand::credentials
