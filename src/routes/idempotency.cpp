/*
 * Decides what a request carrying an idempotency key gets. The key is parsed from its header and
 * the request reduced to a fingerprint; Table::begin then returns a verdict, and a caller told to
 * run or resolve closes the key with complete, mark_pending or forget. Entries live in a hash map,
 * while a list names the completed ones in order of completion, which drives both expiry and
 * eviction. Each key in that list has a completed entry in the map, and the methods change the two
 * together.
 */
#include "routes/idempotency.hpp"

#include "common/hex.hpp"

#include <boost/json.hpp>
#include <openssl/sha.h>

#include <stdexcept>

namespace ostrand::routes::idempotency {

namespace {

constexpr std::string_view ows = " \t";

// Printable ASCII without the space, DEL and the quote. Bytes from 0x80 up fail on either kind of
// char: negative if it is signed, above 0x7E if not.
bool is_key_char(char c) { return c >= 0x21 && c <= 0x7E && c != '"'; }

// A structured-field string (RFC 8941 3.3.3) without its quotes. Its escapes are
// \" and \\; a key holds no quote and no space, so only \\ can stand in one.
std::optional<std::string> unquote(std::string_view inner) {
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c == '\\') {
            // Steps onto the escaped character, which must itself be a backslash, so c already
            // holds the right value to append. A backslash at the very end has nothing to escape
            // and is refused.
            if (++i == inner.size() || inner[i] != '\\') return std::nullopt;
        } else if (!is_key_char(c)) {
            return std::nullopt;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

void throw_exception_from_error(KeyError e, const boost::source_location&) {
    throw std::invalid_argument(e == KeyError::several ? "several Idempotency-Key fields"
                                                       : "malformed Idempotency-Key");
}

boost::system::result<std::optional<std::string>, KeyError> parse_key(std::span<const std::string_view> values) {
    // No field at all is a success without a key; a field that is present but blank is malformed.
    if (values.empty()) return std::optional<std::string>{};
    if (values.size() > 1) return KeyError::several;
    auto v = values.front();
    const auto first = v.find_first_not_of(ows);
    if (first == std::string_view::npos) return KeyError::malformed;
    // The last position exists because a first one was found. For " ab " the positions are 1 and
    // 2, which gives a length of 2.
    v = v.substr(first, v.find_last_not_of(ows) - first + 1);

    std::string key;
    if (v.front() == '"') {
        // A lone quote is both front and back. Without the size check, v.size() - 2 below would
        // wrap around.
        if (v.size() < 2 || v.back() != '"') return KeyError::malformed;
        auto inner = unquote(v.substr(1, v.size() - 2));
        if (!inner) return KeyError::malformed;
        key = std::move(*inner);
    } else {
        for (char c : v)
            if (!is_key_char(c)) return KeyError::malformed;
        key = std::string(v);
    }
    // Catches the quoted empty string. The length counts after unescaping, so 255 escaped
    // backslashes, 510 characters on the wire, still fit.
    if (key.empty() || key.size() > max_key_length) return KeyError::malformed;
    return std::optional<std::string>(std::move(key));
}

Fingerprint fingerprint(std::string_view method, std::string_view path, std::string_view body) {
    Fingerprint fp{std::string(method), std::string(path), {}};
    // The body is hashed byte for byte, so the same JSON with different spacing counts as another
    // request.
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), fp.body_sha256.data());
    return fp;
}

std::string fingerprint_text(const Fingerprint& fp) {
    std::string joined;
    joined.reserve(fp.method.size() + fp.path.size() + 2 + fp.body_sha256.size());
    // The separators keep the boundaries apart: without them, method "AB" with path "C" would join
    // to the same text as "A" with "BC".
    joined.append(fp.method).push_back('\0');
    joined.append(fp.path).push_back('\0');
    joined.append(reinterpret_cast<const char*>(fp.body_sha256.data()), fp.body_sha256.size());
    std::array<std::uint8_t, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
    return common::to_hex(digest);
}

std::string encode_headers(const std::vector<http::Header>& headers) {
    boost::json::array out;
    out.reserve(headers.size());
    // Pairs in an array keep the order of the headers and any repeated name, which an object keyed
    // by name would not.
    for (const auto& [name, value] : headers) out.push_back(boost::json::array{name, value});
    return boost::json::serialize(out);
}

std::optional<std::vector<http::Header>> decode_headers(std::string_view text) {
    boost::system::error_code ec;
    auto parsed = boost::json::parse(text, ec);
    if (ec || !parsed.is_array()) return std::nullopt;
    std::vector<http::Header> out;
    for (const auto& v : parsed.get_array()) {
        const auto* pair = v.if_array();
        // One bad element rejects the whole text instead of being skipped. An empty array is valid
        // and gives an empty list.
        if (!pair || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string()) return std::nullopt;
        out.emplace_back(std::string((*pair)[0].get_string()), std::string((*pair)[1].get_string()));
    }
    return out;
}

std::string Table::id(std::string_view scope, std::string_view key) {
    // The scope never holds a NUL (a credential's name); the key cannot.
    std::string s;
    s.reserve(scope.size() + 1 + key.size());
    s.append(scope).push_back('\0');
    s.append(key);
    return s;
}

void Table::expire(Clock::time_point now) {
    // All entries share one ttl and the list is in order of completion, so the loop can stop at
    // the first entry still alive. An entry goes as soon as now reaches its expiry.
    while (!completed_.empty()) {
        auto it = entries_.find(completed_.front());
        if (it == entries_.end() || it->second.expires > now) break;
        entries_.erase(it);
        completed_.pop_front();
    }
}

void Table::evict_to_capacity() {
    while (entries_.size() > capacity_ && !completed_.empty()) {
        // The map entry goes first, because the list's front is the string that names it. With a
        // capacity of 2, a completed A, a running B and a new C make 3, so A is dropped.
        entries_.erase(completed_.front());
        completed_.pop_front();
    }
}

Decision Table::begin(std::string_view scope, std::string_view key, const Fingerprint& fp, Clock::time_point now,
                      std::string_view kept) {
    // Expired keys go before the search, so a key past its ttl counts as new.
    expire(now);
    auto name = id(scope, key);
    auto it = entries_.find(name);
    if (it == entries_.end()) {
        entries_.emplace(std::move(name), Entry{.fingerprint = fp, .state = State::in_progress, .reply = {}, .request_expires_at = 0, .expires = {}, .completed_at = {}, .kept = std::string(kept)});
        evict_to_capacity();
        return {Verdict::run, std::nullopt, 0, std::string(kept)};
    }
    Entry& e = it->second;
    // Checked before the state, so reusing a key for a different request is a mismatch even while
    // the first one still runs.
    if (!(e.fingerprint == fp)) return {Verdict::mismatch, std::nullopt};
    switch (e.state) {
        case State::in_progress: return {Verdict::in_progress, std::nullopt};
        case State::completed: return {Verdict::replay, e.reply};
        case State::pending:
            // The repeat takes the key over while it looks the outcome up; a third
            // request meanwhile is told to wait.
            e.state = State::in_progress;
            return {Verdict::resolve, std::nullopt, e.request_expires_at, e.kept};
    }
    return {Verdict::in_progress, std::nullopt};
}

void Table::complete(std::string_view scope, std::string_view key, StoredReply reply, Clock::time_point now) {
    auto name = id(scope, key);
    auto it = entries_.find(name);
    // The key may have been forgotten; the reply is then dropped rather than recreating the entry.
    if (it == entries_.end()) return;
    Entry& e = it->second;
    // A key completed a second time leaves its old place first. Otherwise it would be listed
    // twice, and the older mention could expire or evict it too early.
    if (e.state == State::completed) completed_.erase(e.completed_at);
    e.state = State::completed;
    e.reply = std::move(reply);
    e.expires = now + ttl_;
    e.completed_at = completed_.insert(completed_.end(), std::move(name));
    evict_to_capacity();
}

void Table::mark_pending(std::string_view scope, std::string_view key, std::uint64_t request_expires_at) {
    auto it = entries_.find(id(scope, key));
    // A kept reply wins: a late call cannot turn a completed key back into an unknown outcome.
    if (it == entries_.end() || it->second.state == State::completed) return;
    it->second.state = State::pending;
    it->second.request_expires_at = request_expires_at;
}

Next after_lookup(Lookup found, std::uint64_t now_unix, std::uint64_t request_expires_at) {
    switch (found) {
        case Lookup::settled: return Next::answer_paid;
        case Lookup::failed: return Next::pay_again;
        case Lookup::unknown:
            // With request_expires_at at 1000 and a margin of 60, the answer is still_pending up
            // to and including 1060, and pay_again from 1061.
            return now_unix > request_expires_at + clock_skew_margin_seconds ? Next::pay_again : Next::still_pending;
        case Lookup::undecided: return Next::still_pending;
    }
    return Next::still_pending;
}

void Table::forget(std::string_view scope, std::string_view key) {
    auto it = entries_.find(id(scope, key));
    if (it == entries_.end()) return;
    // Without this the list would name a key that has no entry, and expire() stops at such a name.
    if (it->second.state == State::completed) completed_.erase(it->second.completed_at);
    entries_.erase(it);
}

std::optional<State> Table::state(std::string_view scope, std::string_view key) const {
    // Reading does not expire anything: a completed key past its ttl is still reported until the
    // next begin() removes it.
    auto it = entries_.find(id(scope, key));
    if (it == entries_.end()) return std::nullopt;
    return it->second.state;
}

}  // namespace ostrand::routes::idempotency
