#pragma once
// Captured log lines without their timestamp: "DEBUG ostrand: text", " WARN ostrand: text".

#include "common/log.hpp"

#include <string>
#include <vector>

namespace ostrand::testing_log {

inline std::vector<std::string> lines(const log::Capture& capture) {
    constexpr std::size_t timestamp = sizeof("2025-01-31T12:00:00.123456Z ") - 1;
    std::vector<std::string> out;
    for (auto& line : capture.lines()) out.push_back(line.size() > timestamp ? line.substr(timestamp) : line);
    return out;
}

}  // namespace ostrand::testing_log
