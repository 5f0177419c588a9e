#pragma once
// `ostrand doctor`: checks the connection URI step by step against its relays and its
// wallet, prints one line per check (or one JSON document), the verdict and hints.
// Never prints the connection secret: the URI's secret stays in `uri.secret`, which
// only signs and encrypts.

#include "wallet/uri.hpp"

#include <chrono>
#include <string>

namespace ostrand::doctor {

inline constexpr int exit_usable = 0;
inline constexpr int exit_not_usable = 1;

// The report's text (`json`: the JSON document) and the exit status.
struct Result {
    std::string text;
    int status = exit_not_usable;
};

// Runs every check on an io_context of its own, on the calling thread; each step
// waits at most `limit`.
Result run(const wallet::Uri& uri, std::chrono::seconds limit, bool json);

}  // namespace ostrand::doctor
