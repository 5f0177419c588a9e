/*
 * Builds the set of credentials in force, finds the one a token belongs to, decides what a scope
 * permits and meters requests. The set is never changed once built: the registry holds it behind
 * an atomic pointer, lookups load that pointer and a reload swaps it whole. Rate buckets live
 * apart from the set, by credential name and under their own mutex, so that they can outlast a
 * reload.
 */
#include "credentials/registry.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <openssl/crypto.h>

#include <algorithm>

namespace ostrand::credentials {

boost::system::result<std::shared_ptr<const Set>, std::string> combine(const PlainTokens& plain,
                                                                       std::vector<Entry> file) {
    auto set = std::make_shared<Set>();
    // Sets the name and the scope kind only; the other fields keep the defaults of Credential.
    auto plain_credential = [](std::string_view name, Scope::Kind kind) {
        auto c = std::make_shared<Credential>();
        c->name = std::string(name);
        c->scope.kind = kind;
        return std::shared_ptr<const Credential>(std::move(c));
    };
    if (plain.full) set->entries.push_back({*plain.full, plain_credential(full_token_name, Scope::Kind::full)});
    if (plain.receive)
        set->entries.push_back({*plain.receive, plain_credential(receive_token_name, Scope::Kind::receive)});
    // Taken before the file's entries join, so each of them is compared with the plain tokens
    // alone. Repeats within the file are refused earlier, by parse_file.
    const std::size_t plain_count = set->entries.size();
    for (std::size_t i = 0; i < file.size(); ++i) {
        for (std::size_t p = 0; p < plain_count; ++p) {
            const auto& other = set->entries[p];
            const std::string where = "credentials[" + std::to_string(i) + "]";
            const std::string variable = other.credential->name == full_token_name ? "OSTRAND_TOKEN"
                                                                                   : "OSTRAND_RECEIVE_TOKEN";
            // The token is checked before the name, so an entry that clashes on both is reported
            // for its token. The index counts from 0.
            if (CRYPTO_memcmp(other.digest.data(), file[i].digest.data(), other.digest.size()) == 0)
                return where + " has the same token as " + variable;
            if (other.credential->name == file[i].credential->name)
                return where + " has the name \"" + other.credential->name + "\", which " + variable + " has";
        }
        set->entries.push_back(std::move(file[i]));
    }
    return std::shared_ptr<const Set>(std::move(set));
}

// A route list ignores receive_route and compares the whole pattern text: a scope of "/pay"
// permits the route "/pay" and not "/pay/x".
bool permits(const Scope& scope, std::string_view pattern, bool receive_route) {
    switch (scope.kind) {
        case Scope::Kind::full: return true;
        case Scope::Kind::receive: return receive_route;
        case Scope::Kind::routes:
            return std::find(scope.patterns.begin(), scope.patterns.end(), pattern) != scope.patterns.end();
    }
    return false;
}

std::string describe(const Set& set) {
    boost::json::array items;
    for (const auto& entry : set.entries) {
        const auto& c = *entry.credential;
        boost::json::object item;
        item["name"] = c.name;
        switch (c.scope.kind) {
            case Scope::Kind::full: item["scope"] = "full"; break;
            case Scope::Kind::receive: item["scope"] = "receive"; break;
            case Scope::Kind::routes: {
                boost::json::array patterns;
                for (const auto& p : c.scope.patterns) patterns.emplace_back(p);
                item["scope"] = std::move(patterns);
                break;
            }
        }
        // A limit that is not set is written as null rather than left out, so each item has the
        // same fields.
        item["max_payment_sats"] = c.max_payment_sats ? boost::json::value(*c.max_payment_sats) : nullptr;
        if (c.budget)
            item["budget"] = {{"sats", c.budget->sats}, {"period", period_name(c.budget->period)}};
        else
            item["budget"] = nullptr;
        if (c.rate)
            item["rate"] = {{"per_second", c.rate->per_second}, {"burst", c.rate->burst}};
        else
            item["rate"] = nullptr;
        items.emplace_back(std::move(item));
    }
    return boost::json::serialize(boost::json::object{{"credentials", std::move(items)}});
}

Registry::Registry(std::shared_ptr<const Set> set, bool from_file) : set_(std::move(set)), from_file_(from_file) {}

void Registry::replace(std::shared_ptr<const Set> set) {
    {
        std::lock_guard lock(buckets_mutex_);
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            const auto same = std::find_if(set->entries.begin(), set->entries.end(), [&](const Entry& e) {
                // The rate must be equal in both figures. A change from burst 5 to burst 10 drops
                // the bucket, and the credential's next request starts a full one of 10.
                return e.credential->name == it->first && e.credential->rate &&
                       e.credential->rate->per_second == it->second.rate().per_second &&
                       e.credential->rate->burst == it->second.rate().burst;
            });
            it = same == set->entries.end() ? buckets_.erase(it) : std::next(it);
        }
    }
    // Last, because the loop above still reads the new set. A request that holds a credential of
    // the old set can bring its old bucket back after the pruning, which is why take() compares
    // the rate again.
    set_.store(std::move(set));
}

std::shared_ptr<const Credential> Registry::find(std::string_view token) const {
    const Digest given = digest_of(token);
    const auto set = set_.load();
    std::shared_ptr<const Credential> found;
    // The loop goes on after a match, and the first match is the one kept.
    for (const auto& entry : set->entries) {
        const bool match = CRYPTO_memcmp(given.data(), entry.digest.data(), given.size()) == 0;
        if (match && !found) found = entry.credential;
    }
    return found;
}

// An empty result means that there is no rate to apply, not a refusal.
std::optional<RateDecision> Registry::take(const Credential& credential, std::chrono::steady_clock::time_point now) {
    if (!credential.rate) return std::nullopt;
    const double seconds = std::chrono::duration<double>(now - epoch_).count();
    // The caller read the time before this lock, so two requests may arrive here slightly out of
    // order; Bucket::refill adds nothing for a step back.
    std::lock_guard lock(buckets_mutex_);
    // A bucket is made at the first request, and made anew, full, when the credential's rate
    // differs from the one it was built with.
    auto it = buckets_.find(credential.name);
    if (it == buckets_.end() || it->second.rate().per_second != credential.rate->per_second ||
        it->second.rate().burst != credential.rate->burst)
        it = buckets_.insert_or_assign(credential.name, Bucket(*credential.rate, seconds)).first;
    return it->second.take(seconds);
}

}  // namespace ostrand::credentials
