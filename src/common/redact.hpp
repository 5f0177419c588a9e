#pragma once
// Addresses as they may appear in the log: a password in the user part of a URL
// ("https://user:pass@host/...") is replaced by "***". Everything else is kept.

#include <string>
#include <string_view>

namespace ostrand {

std::string redact_url_password(std::string_view url);

}  // namespace ostrand
