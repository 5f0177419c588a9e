#pragma once
// What the doctor found, step by step and relay by relay: plain values that the driver
// (probe.cpp) fills in and the verdict (verdict.cpp) judges. Durations in milliseconds,
// times in unix seconds. Nothing here holds the connection secret.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrand::doctor {

// How one step that waits for the relay or the wallet ended.
enum class Outcome {
    not_run,   // an earlier step failed: never tried
    ok,        // the answer came
    refused,   // the relay said no (OK false, CLOSED): `message` is its reason
    timeout,   // nothing within the step's limit
    error,     // the answer came and was wrong (`message` says how)
};

struct ConnectFinding {
    bool ok = false;
    std::string error;  // why not: "Connection refused", "TLS: ...", "no connection within 3 s"
    std::uint64_t ms = 0;
};

// NIP-42 as seen on the connection, over the whole exchange.
struct AuthFinding {
    bool asked = false;                 // the relay sent a challenge (and we answered)
    std::optional<bool> accepted;       // the relay's OK to our AUTH event; nullopt: none came
    std::string message;                // the OK's message
};

struct InfoEvent {
    std::uint64_t created_at = 0;
    std::vector<std::string> methods;
    std::vector<std::string> encryptions;  // the "encryption" tag; empty when it has none
    std::vector<std::string> notifications;
};

struct InfoFinding {
    Outcome outcome = Outcome::not_run;  // ok with or without `event` (EOSE came)
    std::optional<InfoEvent> event;
    std::string message;
    std::uint64_t ms = 0;
};

struct GetInfoFinding {
    Outcome outcome = Outcome::not_run;
    // refused: the relay's reason for our request event; error: "wallet error CODE: text",
    // or why the answer could not be read.
    std::string message;
    std::string wallet_code;  // a NIP-47 error code the wallet answered with
    bool auth_required = false;  // refused (event or subscription) with "auth-required:"
    std::int64_t clock_skew_secs = 0;  // the answer's created_at minus our clock at arrival
    std::optional<std::string> alias;
    std::size_t methods = 0;
    std::uint64_t ms = 0;
};

struct SubscriptionFinding {
    Outcome outcome = Outcome::not_run;
    std::string message;  // a CLOSED's reason
    std::uint64_t ms = 0;
};

struct RelayFindings {
    std::string relay;  // as shown: never a credential from the URL
    ConnectFinding connect;
    AuthFinding auth;
    InfoFinding info;
    GetInfoFinding get_info;
    SubscriptionFinding notifications;
};

struct Findings {
    std::string wallet_pubkey_hex;
    std::vector<RelayFindings> relays;  // in the URI's order
    // The encryption the client would choose: from the newest info event, or assumed
    // (NIP-04) when none came.
    std::string encryption;
    bool encryption_from_info = false;
    std::uint64_t limit_secs = 0;  // each step's time limit
};

}  // namespace ostrand::doctor
