/*
 * Turns the result of a webhook attempt into the next step and keeps waiting deliveries in memory.
 * decide() sorts the result into delivered, final or worth retrying, then takes the wait from
 * parse_retry_after() or, without a usable value, from backoff(). HTTP dates go through Reader,
 * whose error flag is checked once at the end, then through to_unix(). MemoryDeliveryQueue indexes
 * the same deliveries twice, by arrival number and by due time, and both indexes have to change
 * together.
 */
#include "notifications/retry.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace ostrand::notifications {

namespace {

using namespace std::chrono_literals;


// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end, where it shifts no other month.
    y -= m <= 2;
    // An era is 400 years, always 146097 days. Subtracting 399 first makes the division round down
    // for negative years, so yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year from 1 March, starting at 0. For 6 November: (153 * 8 + 2) / 5 = 245 days in
    // March to October, plus 5, gives 250.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 on this count: era 4, year 369 of it, day 306 give
    // 584388 + 135080, so that date comes out as 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A cursor over the date text; each reader consumes exactly what it names.
struct Reader {
    std::string_view s;
    bool ok = true;

    bool literal(std::string_view what) {
        // Once ok is false it stays false and later readers consume nothing, so a caller can run a
        // whole sequence and test ok at the end.
        if (!ok || !s.starts_with(what)) return ok = false;
        s.remove_prefix(what.size());
        return true;
    }
    // Exactly `n` digits (a leading space stands for a zero when `space_pad`).
    unsigned digits(std::size_t n, bool space_pad = false) {
        if (!ok || s.size() < n) {
            ok = false;
            return 0;
        }
        unsigned v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = s[i];
            // The skipped space leaves v at 0, so " 6" reads as 6. Two spaces still fail, on the
            // second one.
            if (space_pad && i == 0 && c == ' ' && n > 1) continue;
            if (c < '0' || c > '9') {
                ok = false;
                return 0;
            }
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        s.remove_prefix(n);
        return v;
    }
    // One of `names` (each 3 letters); its index.
    template <std::size_t N>
    unsigned name(const std::array<std::string_view, N>& names) {
        if (ok && s.size() >= 3) {
            for (std::size_t i = 0; i < N; ++i) {
                if (s.substr(0, 3) == names[i]) {
                    s.remove_prefix(3);
                    return static_cast<unsigned>(i);
                }
            }
        }
        // The 0 returned here is also the index of the first name; only ok tells the two apart.
        ok = false;
        return 0;
    }
    // "HH:MM:SS"
    void clock(unsigned& hour, unsigned& minute, unsigned& second) {
        hour = digits(2);
        literal(":");
        minute = digits(2);
        literal(":");
        second = digits(2);
    }
    // A full day name (RFC 850): letters up to the comma.
    void day_name_long() {
        static constexpr std::array<std::string_view, 7> days = {
            "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
        for (auto d : days) {
            if (ok && s.starts_with(d)) {
                s.remove_prefix(d.size());
                return;
            }
        }
        ok = false;
    }
};

constexpr std::array<std::string_view, 7> day_names = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<std::int64_t> to_unix(std::int64_t year, unsigned month0, unsigned day, unsigned hour,
                                    unsigned minute, unsigned second) {
    static constexpr unsigned month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month0 comes from Reader::name(), so it is within the table once ok has been checked. Second
    // 60 admits a leap second, which gives the same number as the following midnight.
    if (day < 1 || day > month_days[month0] || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    return days_from_civil(year, month0 + 1, day) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace

bool retryable_status(long status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

std::chrono::milliseconds backoff(unsigned retry, const RetryPolicy& policy, double jitter) {
    auto delay = policy.first_delay;
    // Stopping at max_delay keeps a large retry number from overflowing the delay. With 1 s and
    // 300 s, retry 4 gives 8 s, while retry 10 reaches 512 s and is cut to 300 s below.
    for (unsigned i = 1; i < retry && delay < policy.max_delay; ++i) delay *= 2;
    delay = std::min(delay, policy.max_delay);
    jitter = std::clamp(jitter, 0.0, 1.0);
    // A delay of 4000 ms with jitter 0.5 loses 500 ms and becomes 3500 ms. Rounding down keeps the
    // cut within a quarter.
    const auto less = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::floor(static_cast<double>(delay.count()) * jitter / 4)));
    return delay - less;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    Reader r{text};
    unsigned day = 0, month = 0, hour = 0, minute = 0, second = 0;
    std::int64_t year = 0;
    // Length and the fourth character pick the form; the size test comes first so that text[3]
    // exists. The shortest RFC 850 date has 30 characters, so it cannot be taken for one of the
    // other two.
    if (text.size() == 29 && text[3] == ',') {
        // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
        r.name(day_names);
        r.literal(", ");
        day = r.digits(2);
        r.literal(" ");
        month = r.name(month_names);
        r.literal(" ");
        year = r.digits(4);
        r.literal(" ");
    } else if (text.size() == 24 && text[3] == ' ') {
        // asctime: "Sun Nov  6 08:49:37 1994"
        r.name(day_names);
        r.literal(" ");
        month = r.name(month_names);
        r.literal(" ");
        day = r.digits(2, true);
        r.literal(" ");
        r.clock(hour, minute, second);
        r.literal(" ");
        year = r.digits(4);
        // This form ends with the year and has no GMT, so it returns before the shared tail below.
        // Text left over makes the date invalid.
        if (!r.ok || !r.s.empty()) return std::nullopt;
        return to_unix(year, month, day, hour, minute, second);
    } else {
        // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year from 70 on is
        // 19xx, below 70 is 20xx.
        r.day_name_long();
        r.literal(", ");
        day = r.digits(2);
        r.literal("-");
        month = r.name(month_names);
        r.literal("-");
        const unsigned yy = r.digits(2);
        year = yy >= 70 ? 1900 + yy : 2000 + yy;
        r.literal(" ");
    }
    r.clock(hour, minute, second);
    r.literal(" GMT");
    if (!r.ok || !r.s.empty()) return std::nullopt;
    return to_unix(year, month, day, hour, minute, second);
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::int64_t now_unix,
                                                      std::chrono::seconds cap) {
    value = common::trim(value);
    if (value.empty()) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // delta-seconds; a number too long to hold is past the cap anyway.
        std::uint64_t seconds = 0;
        for (char c : value) {
            seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
            // Testing after each digit means seconds is at most the cap before the next
            // multiplication, so it cannot overflow. With a cap of 600, "6000000" returns at its
            // fourth digit.
            if (seconds > static_cast<std::uint64_t>(cap.count())) return cap;
        }
        return std::chrono::seconds(static_cast<std::int64_t>(seconds));
    }
    const auto date = parse_http_date(value);
    if (!date) return std::nullopt;
    if (*date <= now_unix) return std::chrono::seconds(0);
    return std::min(std::chrono::seconds(*date - now_unix), cap);
}

Decision decide(const AttemptResult& result, unsigned attempts, const RetryPolicy& policy,
                double jitter, std::int64_t now_unix) {
    using Kind = AttemptResult::Kind;
    bool worth_retrying = false;
    std::optional<std::chrono::seconds> asked;
    switch (result.kind) {
        case Kind::answered:
            if (result.status >= 200 && result.status <= 299) return {Outcome::delivered, 0ms};
            worth_retrying = retryable_status(result.status);
            // Retry-After counts only for a status worth retrying. An unusable value leaves asked
            // empty, and the back-off applies.
            if (worth_retrying && result.retry_after)
                asked = parse_retry_after(*result.retry_after, now_unix, policy.max_retry_after);
            break;
        case Kind::transport_failed:
            worth_retrying = true;
            break;
        case Kind::unusable_address:
        case Kind::redirect_failed:
            break;
    }
    if (!worth_retrying) return {Outcome::failed, 0ms};
    // attempts includes the one just made: with max_retries 3, attempts 1 to 3 lead to a retry and
    // the fourth gives up.
    if (attempts > policy.max_retries) return {Outcome::gave_up, 0ms};
    // The receiver's wait replaces the back-off entirely: no jitter, max_delay does not apply, and
    // it may be zero.
    if (asked) return {Outcome::retry, std::chrono::duration_cast<std::chrono::milliseconds>(*asked)};
    return {Outcome::retry, backoff(attempts, policy, jitter)};
}

MemoryDeliveryQueue::MemoryDeliveryQueue(std::size_t bound) : bound_(bound) {
    // push() looks at the oldest entry once the size reaches the bound; with a bound of 0 that
    // would be the first element of an empty map.
    if (bound == 0) throw std::invalid_argument("delivery queue bound must be > 0");
}

std::optional<Delivery> MemoryDeliveryQueue::push(Delivery d) {
    std::optional<Delivery> dropped;
    if (by_seq_.size() >= bound_) {
        auto oldest = by_seq_.begin();
        // Full with 5, 6 and 7, the queue drops 5 to admit 8, but hands 4 straight back and stays
        // unchanged.
        if (oldest->first < d.seq) {
            by_due_.erase({oldest->second.due, oldest->first});
            dropped = std::move(oldest->second);
            by_seq_.erase(oldest);
        } else {
            return d;  // the newcomer is the oldest of all
        }
    }
    // Each by_due_ pair must match the due and seq of an entry in by_seq_. A seq must not be
    // waiting already: by_seq_ would keep the old delivery while by_due_ could gain a second pair.
    by_due_.emplace(d.due, d.seq);
    by_seq_.emplace(d.seq, std::move(d));
    return dropped;
}

std::optional<Delivery> MemoryDeliveryQueue::pop_due(Clock::time_point now) {
    if (by_due_.empty() || by_due_.begin()->first > now) return std::nullopt;
    const auto seq = by_due_.begin()->second;
    by_due_.erase(by_due_.begin());
    // The delivery leaves both indexes, so it takes no room during its attempt and comes back only
    // through retry_at().
    auto node = by_seq_.extract(seq);
    return std::move(node.mapped());
}

std::optional<Delivery::Clock::time_point> MemoryDeliveryQueue::next_due() const {
    if (by_due_.empty()) return std::nullopt;
    return by_due_.begin()->first;
}

std::optional<Delivery> MemoryDeliveryQueue::retry_at(Delivery d, Clock::time_point due) {
    d.due = due;
    // Its place may have been filled meanwhile. As seq is kept, a retried delivery is often the
    // oldest and may itself be the one returned.
    return push(std::move(d));
}

std::size_t MemoryDeliveryQueue::clear() {
    const auto n = by_seq_.size();
    by_seq_.clear();
    by_due_.clear();
    return n;
}

}  // namespace ostrand::notifications
