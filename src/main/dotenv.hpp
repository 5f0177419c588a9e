#pragma once
// The optional .env file: the first ".env" found in the working directory or one
// of its parents. Variables already set keep their values; reading stops at the
// first line that does not parse. Every failure is silent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrand::dotenv {

// The assignments of `text` in file order, up to the first malformed line.
// `lookup` resolves $VAR and ${VAR}: earlier assignments of the file are passed in
// through it by load(), so it sees the environment as the file has built it.
using Lookup = std::optional<std::string> (*)(std::string_view name, void* ctx);
std::vector<std::pair<std::string, std::string>> parse(std::string_view text, Lookup lookup,
                                                       void* ctx);

// The .env path that load() would read, if any.
std::optional<std::filesystem::path> find(const std::filesystem::path& start);

// Finds and applies the file from the current directory.
void load();

}  // namespace ostrand::dotenv
