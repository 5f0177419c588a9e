#pragma once
// The doctor's judgement, without I/O: from the findings, one check per step with its
// status and what was found, the verdict, and what to look at (warnings for what
// works around a fault, hints for what stops the exchange). Pure; table-tested.

#include "doctor/findings.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ostrand::doctor {

// A wallet whose clock is further off than this loses answers the client's filters
// do not reach back to (the client's margin for the wallet's clock).
inline constexpr std::int64_t max_clock_skew_secs = 60;

enum class Status { ok, warn, fail };
std::string_view name(Status s);

struct Check {
    std::string relay;  // empty for a check of the whole connection
    std::string name;   // uri, connect, auth, info, encryption, get_info, clock, notifications
    Status status = Status::ok;
    std::uint64_t ms = 0;
    std::string detail;
};

struct Report {
    std::vector<Check> checks;  // in the order the steps ran
    // At least one relay carried the whole exchange (connect, get_info answered, the
    // notification subscription accepted) and the wallet's info event was found.
    bool usable = false;
    std::size_t carrying = 0;  // relays that carried the whole exchange
    std::vector<std::string> warnings;
    std::vector<std::string> hints;
};

Report judge(const Findings& findings);

// One line per check, then the verdict line, the warnings and the hints.
std::string render_text(const Report& report);
// {"checks":[{"relay","name","status","ms","detail"}],"verdict","usable","warnings","hints"}
std::string render_json(const Report& report);

}  // namespace ostrand::doctor
