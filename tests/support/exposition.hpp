#pragma once
// Reading one series out of a Prometheus text exposition, as /metrics writes it.
//
//   auto sent = test::sample(ops.request("GET", "/metrics").body,
//                            R"(ostrand_credential_spent_msats_total{credential="shop"})");

#include <optional>
#include <string>
#include <string_view>

namespace ostrand::test {

// The value of the series written exactly as `series` (name and labels), as a whole
// number; none when the exposition has no such line.
inline std::optional<long long> sample(const std::string& exposition, std::string_view series) {
    const auto line = "\n" + exposition;
    const auto at = line.find("\n" + std::string(series) + " ");
    if (at == std::string::npos) return std::nullopt;
    return std::stoll(line.substr(at + series.size() + 2));
}

}  // namespace ostrand::test
