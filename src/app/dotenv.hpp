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
// $VAR and ${VAR} resolve against the environment as applying the file so far has
// built it: `lookup` (the real environment in load()) first, then the first
// earlier assignment of the file to a name that `lookup` does not know; an
// unknown name gives the empty text. `lookup` may be null.
//
// Format: NAME=value per line, NAME of [A-Za-z_][A-Za-z0-9_.]*, blanks around '='
// allowed, optional leading "export ". Blank lines and lines starting with '#' are
// skipped. Values:
//   unquoted   up to the end of the line; a '#' after a blank starts a comment;
//              trailing blanks dropped; \$ and \\ escape; $ substitution.
//   '...'      literal, may span lines.
//   "..."      escapes \n \t \r \\ \" \$ \' (others kept as written), a
//              backslash before a line break joins the lines; $ substitution.
// After a closing quote only blanks and a comment may follow. An unterminated
// quote, an unterminated or empty ${...}, or a NUL byte makes the line malformed.
using Lookup = std::optional<std::string> (*)(std::string_view name, void* ctx);
std::vector<std::pair<std::string, std::string>> parse(std::string_view text, Lookup lookup,
                                                       void* ctx);

// The first regular file named ".env" in `start` or one of its parents, if any.
std::optional<std::filesystem::path> find(const std::filesystem::path& start);

// Finds and applies the file from the current directory.
void load();

}  // namespace ostrand::dotenv
