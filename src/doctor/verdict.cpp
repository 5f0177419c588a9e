/*
 * Turns findings into a report, and the report into text or JSON. judge walks the relays twice, so
 * that lines come out in the order of the exchange: connection and info request per relay, then
 * the encryption, then get_info and notifications. The judging functions add checks to a Builder
 * together with the advice that goes with a failure. Whether a failed relay step ends as a warning
 * or a failure depends on the verdict for the whole connection, so Builder::finish sorts the
 * advice into warnings and hints only after the last check is in.
 */
#include "doctor/verdict.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace ostrand::doctor {

namespace {

namespace json = boost::json;

std::string joined(const std::vector<std::string>& words) {
    return words.empty() ? std::string("none") : fmt::format("{}", fmt::join(words, " "));
}

// The whole exchange went through on this relay. The info event and AUTH are left out: the event
// may come from another relay, and a refused AUTH matters only if it stopped one of these steps.
bool carries(const RelayFindings& r) {
    return r.connect.ok && r.get_info.outcome == Outcome::ok && r.notifications.outcome == Outcome::ok;
}

bool auth_refused(const RelayFindings& r) { return r.auth.asked && r.auth.accepted == false; }

std::string auth_hint(const RelayFindings& r) {
    return r.relay + ": the relay asks for AUTH and refused ours";
}

// A step the relay refused: AUTH when that was the reason, else the relay's words.
std::string refusal_hint(const RelayFindings& r, bool auth_required, std::string_view what,
                         const std::string& message) {
    // A refused AUTH is named first, whatever the relay's message says; the text equals the advice
    // of the auth check, so finish lists it once per relay. An auth-required refusal after an AUTH
    // that was accepted falls through to the relay's own words.
    if (auth_refused(r)) return auth_hint(r);
    if (auth_required && !r.auth.asked) return r.relay + ": the relay wants AUTH but sent no challenge";
    return fmt::format("{}: the relay refused {}: {}", r.relay, what, message);
}

// Builds the checks; each check that is not ok carries the line for the warnings or
// hints, decided once the verdict is known.
class Builder {
public:
    void add(std::string relay, std::string name, Status status, std::uint64_t ms, std::string detail,
             std::string advice = {}) {
        // The two lists share their index: entry i of `advice_` belongs to check i, so both must
        // grow together.
        checks_.push_back({std::move(relay), std::move(name), status, ms, std::move(detail)});
        advice_.push_back(std::move(advice));
    }
    // Moves the collected checks and advice out, so a Builder is finished once.
    Report finish(bool usable, std::size_t carrying) {
        Report report;
        report.usable = usable;
        report.carrying = carrying;
        // Drops empty advice and repeats. Three relays on which get_info timed out give three
        // failed checks but one hint, because that sentence names no relay.
        auto push_once = [](std::vector<std::string>& list, std::string text) {
            if (!text.empty() && std::find(list.begin(), list.end(), text) == list.end())
                list.push_back(std::move(text));
        };
        for (std::size_t i = 0; i < checks_.size(); ++i) {
            Check& c = checks_[i];
            // A relay step that failed beside a relay that carried the exchange: the
            // connection works, through the others.
            if (usable && !c.relay.empty() && c.status == Status::fail) c.status = Status::warn;
            // Read after the downgrade above, so in a usable report the advice of a failed relay
            // step lands in the warnings. Checks without a relay keep their status.
            if (c.status == Status::warn) push_once(report.warnings, std::move(advice_[i]));
            if (c.status == Status::fail) push_once(report.hints, std::move(advice_[i]));
        }
        report.checks = std::move(checks_);
        return report;
    }

private:
    std::vector<Check> checks_;
    std::vector<std::string> advice_;
};

void judge_connection(Builder& b, const RelayFindings& r, bool relay_carries) {
    if (r.connect.ok) {
        b.add(r.relay, "connect", Status::ok, r.connect.ms, "connected");
    } else {
        b.add(r.relay, "connect", Status::fail, r.connect.ms, r.connect.error,
              fmt::format("{}: the relay could not be reached ({}): check its address and that it is up", r.relay,
                          r.connect.error));
        // An unreached relay ends with this single line: judge_info and judge_exchange return at
        // once for it too.
        return;
    }
    if (!r.auth.asked) {
        b.add(r.relay, "auth", Status::ok, 0, "not asked");
    } else if (r.auth.accepted == true) {
        b.add(r.relay, "auth", Status::ok, 0, "asked; ours accepted");
    } else if (r.auth.accepted == false) {
        b.add(r.relay, "auth", Status::fail, 0,
              r.auth.message.empty() ? "asked; ours refused" : "asked; ours refused: " + r.auth.message,
              auth_hint(r));
    } else {
        // Silence about our AUTH does not matter if the exchange went through all the same, so the
        // status is then ok and finish drops the advice; otherwise it is a warning, as a possible
        // cause of what failed.
        b.add(r.relay, "auth", relay_carries ? Status::ok : Status::warn, 0,
              "asked; answered, and the relay did not say whether it accepted ours",
              r.relay + ": the relay asks for AUTH and did not answer ours");
    }
}

// Adds at most one line per relay. `info_anywhere` decides whether a missing event is a warning
// about this relay or a failure of the whole connection.
void judge_info(Builder& b, const RelayFindings& r, bool info_anywhere, std::uint64_t limit_secs) {
    if (!r.connect.ok) return;
    const auto& info = r.info;
    switch (info.outcome) {
        case Outcome::ok:
            if (info.event) {
                b.add(r.relay, "info", Status::ok, info.ms,
                      fmt::format("found (created_at {}); encryption {}; methods {}; notifications {}",
                                  info.event->created_at, joined(info.event->encryptions),
                                  joined(info.event->methods), joined(info.event->notifications)));
            } else if (info_anywhere) {
                // The client takes the info event from any relay: this one only lacks a copy.
                b.add(r.relay, "info", Status::warn, info.ms, "none on this relay (found on another)",
                      r.relay + ": the wallet's info event is not on this relay");
            } else {
                // The same sentence as for the encryption check in judge, so that finish merges
                // them: two relays without the event and the encryption line make three failures
                // and one hint.
                b.add(r.relay, "info", Status::fail, info.ms, "none",
                      "the wallet published no info event on any relay: is the connection revoked?");
            }
            break;
        case Outcome::refused:
            b.add(r.relay, "info", Status::fail, info.ms, "refused: " + info.message,
                  refusal_hint(r, info.message.starts_with("auth-required"), "the info request", info.message));
            return;
        case Outcome::timeout:
            b.add(r.relay, "info", Status::fail, info.ms, fmt::format("no answer within {} s", limit_secs),
                  r.relay + ": the relay did not answer the info request");
            return;
        case Outcome::error:
            b.add(r.relay, "info", Status::fail, info.ms, info.message,
                  r.relay + ": the wallet's info event could not be read: " + info.message);
            break;
        case Outcome::not_run:
            return;
    }
}

// The two steps are judged separately: a failed get_info does not hide the state of the
// notification subscription, and a step that never ran adds no line.
void judge_exchange(Builder& b, const RelayFindings& r, std::uint64_t limit_secs) {
    if (!r.connect.ok) return;
    const auto& g = r.get_info;
    switch (g.outcome) {
        case Outcome::ok:
            b.add(r.relay, "get_info", Status::ok, g.ms,
                  fmt::format("answered{}; {} methods", g.alias ? " by \"" + *g.alias + "\"" : std::string(),
                              g.methods));
            // Skew is known only from an answer, so the clock check exists only in this case. A
            // skew of exactly the limit still passes, in both directions. carries does not look at
            // it, so a wrong clock warns but leaves the relay carrying.
            if (std::llabs(g.clock_skew_secs) <= max_clock_skew_secs) {
                b.add(r.relay, "clock", Status::ok, 0, fmt::format("skew {:+} s", g.clock_skew_secs));
            } else {
                b.add(r.relay, "clock", Status::warn, 0,
                      fmt::format("skew {:+} s, over {} s", g.clock_skew_secs, max_clock_skew_secs),
                      fmt::format("{}: the wallet's clock is {:+} s off this machine's (over {} s): answers "
                                  "may be missed; check both clocks",
                                  r.relay, g.clock_skew_secs, max_clock_skew_secs));
            }
            break;
        case Outcome::timeout:
            b.add(r.relay, "get_info", Status::fail, g.ms, fmt::format("no answer within {} s", limit_secs),
                  "the wallet did not answer get_info: is the secret right?");
            break;
        case Outcome::refused:
            // `auth_required` comes as a flag because the message may begin with "the answer
            // subscription: ", where a test for the prefix, as used for the other two steps, would
            // miss it.
            b.add(r.relay, "get_info", Status::fail, g.ms, "refused: " + g.message,
                  refusal_hint(r, g.auth_required, "our request", g.message));
            break;
        case Outcome::error:
            // Two codes with a likely cause get advice of their own, other codes are passed on by
            // name. An empty code covers failures found on our side, such as an answer that could
            // not be decrypted.
            if (g.wallet_code == "UNAUTHORIZED") {
                b.add(r.relay, "get_info", Status::fail, g.ms, g.message,
                      "the wallet refused this connection (UNAUTHORIZED): is the secret right, or the connection "
                      "revoked?");
            } else if (g.wallet_code == "UNSUPPORTED_ENCRYPTION") {
                b.add(r.relay, "get_info", Status::fail, g.ms, g.message,
                      "the wallet does not take requests in the negotiated encryption: its info event is missing or "
                      "out of date");
            } else if (!g.wallet_code.empty()) {
                b.add(r.relay, "get_info", Status::fail, g.ms, g.message,
                      "the wallet answered get_info with an error: " + g.wallet_code);
            } else {
                b.add(r.relay, "get_info", Status::fail, g.ms, g.message,
                      "the wallet's answer to get_info could not be read: " + g.message);
            }
            break;
        case Outcome::not_run:
            break;
    }

    const auto& n = r.notifications;
    switch (n.outcome) {
        case Outcome::ok:
            b.add(r.relay, "notifications", Status::ok, n.ms, "subscription accepted (EOSE)");
            break;
        case Outcome::refused:
            b.add(r.relay, "notifications", Status::fail, n.ms, "closed: " + n.message,
                  refusal_hint(r, n.message.starts_with("auth-required"), "the notification subscription",
                               n.message));
            break;
        case Outcome::timeout:
            b.add(r.relay, "notifications", Status::fail, n.ms, fmt::format("no EOSE within {} s", limit_secs),
                  r.relay + ": the relay did not confirm the notification subscription");
            break;
        case Outcome::error:
            b.add(r.relay, "notifications", Status::fail, n.ms, n.message,
                  r.relay + ": the notification subscription failed: " + n.message);
            break;
        case Outcome::not_run:
            return;
    }
}

}  // namespace

std::string_view name(Status s) {
    switch (s) {
        case Status::ok: return "ok";
        case Status::warn: return "warn";
        case Status::fail: return "fail";
    }
    return "fail";
}

Report judge(const Findings& f) {
    Builder b;
    std::vector<std::string> shown;
    for (const auto& r : f.relays) shown.push_back(r.relay);
    b.add({}, "uri", Status::ok, 0,
          fmt::format("wallet {}; {} relay{}: {}", f.wallet_pubkey_hex, f.relays.size(),
                      f.relays.size() == 1 ? "" : "s", fmt::join(shown, " ")));

    // Stricter than `info_answered` below: a relay that answered with EOSE and no event counts
    // there but not here.
    const bool info_anywhere = std::any_of(f.relays.begin(), f.relays.end(), [](const RelayFindings& r) {
        return r.info.outcome == Outcome::ok && r.info.event.has_value();
    });
    const auto carrying = static_cast<std::size_t>(std::count_if(f.relays.begin(), f.relays.end(), carries));
    // The info event and the exchange may come from different relays: if one has only the event
    // and another only carries get_info and notifications, the connection is usable.
    const bool usable = info_anywhere && carrying > 0;

    for (const auto& r : f.relays) {
        judge_connection(b, r, carries(r));
        judge_info(b, r, info_anywhere, f.limit_secs);
    }
    // Without an info event the client assumes NIP-04. The wallet is said to have
    // published none only when a relay answered the question; otherwise the relay
    // lines say what stood in the way.
    const bool info_answered = std::any_of(f.relays.begin(), f.relays.end(),
                                           [](const RelayFindings& r) { return r.info.outcome == Outcome::ok; });
    if (f.encryption_from_info) {
        b.add({}, "encryption", Status::ok, 0, f.encryption + ", as the wallet's info event asks");
    } else if (info_answered) {
        b.add({}, "encryption", Status::fail, 0, f.encryption + ", assumed: no info event",
              "the wallet published no info event on any relay: is the connection revoked?");
    } else {
        b.add({}, "encryption", Status::fail, 0, f.encryption + ", assumed: no relay answered the info request");
    }
    for (const auto& r : f.relays) judge_exchange(b, r, f.limit_secs);
    return b.finish(usable, carrying);
}

// Fixed widths line up the columns: the status is padded to 5, the name to 13, and the time
// right-aligned in 6. Longer values are not cut but push the rest of the line to the right.
std::string render_text(const Report& report) {
    std::string out;
    for (const auto& c : report.checks) {
        out += fmt::format("{:<5} {:<13} {:>6} ms  {}{}\n", name(c.status), c.name, c.ms,
                           c.relay.empty() ? std::string() : c.relay + ": ", c.detail);
    }
    out += fmt::format("verdict: {} ({} of the relays carr{} the whole exchange)\n",
                       report.usable ? "usable" : "not usable", report.carrying,
                       report.carrying == 1 ? "ies" : "y");
    for (const auto& w : report.warnings) out += "warning: " + w + "\n";
    for (const auto& h : report.hints) out += "hint: " + h + "\n";
    return out;
}

// Holds the same data as the text form. Checks on the whole connection have an empty "relay"
// string instead of lacking the key, so every entry has the same five keys. The line break at the
// end is added by hand, since the serializer writes none.
std::string render_json(const Report& report) {
    json::array checks;
    for (const auto& c : report.checks) {
        checks.push_back(json::object{{"relay", c.relay},
                                      {"name", c.name},
                                      {"status", name(c.status)},
                                      {"ms", c.ms},
                                      {"detail", c.detail}});
    }
    json::array warnings(report.warnings.begin(), report.warnings.end());
    json::array hints(report.hints.begin(), report.hints.end());
    json::object doc{{"checks", std::move(checks)},
                     {"verdict", report.usable ? "usable" : "not usable"},
                     {"usable", report.usable},
                     {"relays_carrying", report.carrying},
                     {"warnings", std::move(warnings)},
                     {"hints", std::move(hints)}};
    return json::serialize(doc) + "\n";
}

}  // namespace ostrand::doctor
